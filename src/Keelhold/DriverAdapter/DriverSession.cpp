/*
 * Builds the record that opens a driver session, writes it and reads it back. standard fills in
 * the fixed values, and toBytes and fromBytes must agree on each offset and width.
 */
#include "Keelhold/DriverAdapter/DriverSession.h"

#include <algorithm>
#include <vector>

#include "Keelhold/ProcessProvider/VerdictBudget.h"
#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/Text/Utf.h"

namespace VL::DriverAdapter {

namespace ByteOrder = Platform::ByteOrder;

DriverSession DriverSession::standard(std::uint64_t eventHandle) {
    DriverSession session;
    session.eventHandle = eventHandle;
    session.settingA = 30;
    // Taken from the shared deadline constant, so a change there reaches the driver too. count()
    // drops the unit, which means the number sent depends on that constant's duration type.
    session.settingB = static_cast<std::uint32_t>(VL::ProcessProvider::DriverVerdictDeadline.count());
    session.settingC = 1;
    session.settingD = 10;
    session.path = L"\\??\\c:\\temp";
    return session;
}

DriverSession::Bytes DriverSession::toBytes() const {
    // The zero fill also covers the gaps between fields: bytes 18 and 19 after the 16-bit
    // settingC, and 24 to 39 before the path.
    Bytes bytes{};
    ByteOrder::write(&bytes[EVENT_HANDLE_OFFSET], eventHandle);
    ByteOrder::write(&bytes[SETTING_A_OFFSET], settingA);
    ByteOrder::write(&bytes[SETTING_B_OFFSET], settingB);
    ByteOrder::write(&bytes[SETTING_C_OFFSET], settingC);
    ByteOrder::write(&bytes[SETTING_D_OFFSET], settingD);
    std::vector<std::uint8_t> text = Platform::Text::toUtf16le(path);
    // Room for the terminator, which the zero fill provides.
    const std::size_t limit = (PATH_CHARS - 1) * 2;
    // At most 8191 units, or 16382 bytes, are kept, which leaves the last two bytes of the field
    // zero.
    if (text.size() > limit) text.resize(limit);
    std::copy(text.begin(), text.end(), bytes.begin() + PATH_OFFSET);
    return bytes;
}

bool DriverSession::fromBytes(const std::uint8_t* bytes, std::size_t size, DriverSession& out) {
    // The exact size keeps the reads below in bounds: the path field ends at 40 + 16384 = 16424.
    if (bytes == nullptr || size != DRIVER_SESSION_SIZE) return false;
    out.eventHandle = ByteOrder::readU64(bytes + EVENT_HANDLE_OFFSET);
    out.settingA = ByteOrder::readU32(bytes + SETTING_A_OFFSET);
    out.settingB = ByteOrder::readU32(bytes + SETTING_B_OFFSET);
    out.settingC = ByteOrder::readU16(bytes + SETTING_C_OFFSET);
    out.settingD = ByteOrder::readU32(bytes + SETTING_D_OFFSET);
    out.path = Platform::Text::fromUtf16le(bytes + PATH_OFFSET, PATH_CHARS * 2);
    return true;
}

}  // namespace VL::DriverAdapter
