// The benchmark's client: the real messenger client, counting what the service sends (id 3
// "3<TAB>n") and, when asked, sending a burst of its own and reporting what it measured.
//   service -> client: 3 n (counted, n summed) | 20 N (send N messages "22 i", then "21 N median total failures")
//                      | 23 (answer "24 count sum")
// Requests are sent from the main thread: a callback must not wait for the service, which
// waits for the callback's acknowledgement.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "MessageFields.h"
#include "VlAgentCommon/MsgClient/MsgClient.h"

namespace {

std::mutex lock;
std::condition_variable changed;
long long received = 0;
long long checksum = 0;
long long burst = -1;   // N asked for, -1 none
bool reportAsked = false;
bool ending = false;

void onMessage(std::int32_t id, MsgProtocol& message)
{
    std::lock_guard guard(lock);
    if (id == 3) {
        ++received;
        checksum += field(message.text(), 1);
    } else if (id == 20) {
        burst = field(message.text(), 1);
    } else if (id == 23) {
        reportAsked = true;
    } else if (id == 1001) {
        ending = true;
    }
    changed.notify_all();
}

bool send(MsgClient& client, const std::vector<long long>& fields)
{
    MsgProtocol message;
    for (long long value : fields) message.appendString(std::to_wstring(value));
    return client.sendMessageBack(message);
}

}  // namespace

int main(int argc, char** argv)
{
    std::wstring path;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--messagepath") path = std::wstring(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
    MsgClient& client = MsgClient::instance();
    client.setDelays(0, 0);
    if (path.empty() || !client.initialize(path)) return 2;
    client.setCallback(onMessage);
    client.run();
    for (;;) {
        std::unique_lock guard(lock);
        changed.wait(guard, [] { return ending || burst >= 0 || reportAsked; });
        if (ending) break;
        if (reportAsked) {
            reportAsked = false;
            const long long count = received, sum = checksum;
            guard.unlock();
            send(client, {24, count, sum});
            continue;
        }
        const long long n = burst;
        burst = -1;
        guard.unlock();
        std::vector<long long> trips;
        trips.reserve(static_cast<std::size_t>(n));
        long long failures = 0;
        const auto began = std::chrono::steady_clock::now();
        for (long long i = 0; i < n; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            if (!send(client, {22, i})) ++failures;
            trips.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent).count());
        }
        const long long total =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
        std::nth_element(trips.begin(), trips.begin() + static_cast<long>(trips.size() / 2), trips.end());
        send(client, {21, n, trips.empty() ? 0 : trips[trips.size() / 2], total, failures});
    }
    client.shutdown();
    return 0;
}
