// Throughput of the MIME library on a policy-sized message: one list part of 100,000 lines,
// about 10 MB. With gmime present the same bytes are parsed by it as well.
#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/CMimeMessage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#ifdef VL_BENCH_WITH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// Builds one large multipart message in memory and times turning it into bytes and parsing those
// bytes back. The serialising benchmark stores its own prebuilt message on each iteration, while
// the parsing benchmarks share one serialised copy that is made once, outside their timed loops.
// Both report bytes per second. The line count here sets the size of the list part and so of
// nearly the whole message.
constexpr int kLines = 100000;

void buildPolicy(CMimeMessage& message)
{
    CMimeEnvironment::setDefaultCharset("UTF-8");
    configureMimeEnvironment();
    message.clear();
    message.setField("MIME-Version", "1.0");
    message.setField("VLMX-Transfer-Format-Version", "2.1");
    message.setField("Content-Type", "multipart/mixed");
    CMimeBoundary boundaries;
    message.generateBoundary(boundaries);
    message.setContent("This is a message with multiple parts in MIME format.\r\n\r\n");
    CMimeBody* text = message.createPart();
    text->setField("Content-Type", "text/plain");
    text->setContent("This is a proprietary message format.\r\n");
    CMimeBody* lists = message.createPart();
    lists->setField("Content-Type", "multipart/x-vlmx-lists");
    // In nested multiparts the inner boundary must differ from the outer one for a parser to tell
    // the levels apart; both are drawn from the same boundaries object.
    lists->generateBoundary(boundaries);
    CMimeBody* list = lists->createPart();
    list->setField("Content-Type", "application/x-vlmx-path-list");
    list->setField("List-UUID", "6f1c2a3e-8d4b-4b7a-9c1e-2f3a4b5c6d7e");
    list->setField("List-Action-Type", "Add-Or-Replace-List");
    std::string content;
    // Each formatted line is 98 bytes including CRLF, so 100 per line reserves 10,000,000 for
    // 9,800,000 used and the appends never reallocate. It also fits line[128] with its terminator.
    content.reserve(static_cast<std::size_t>(kLines) * 100);
    char line[128];
    for (int i = 0; i < kLines; ++i) {
        // The suite number repeats every 1000 lines but the module number does not, so every path
        // is distinct: i = 12345 gives suite 0345 and module_012345.
        std::snprintf(line, sizeof line,
                      "C:\\Program Files\\Corvane Example Vendor\\Product Suite %04d\\bin\\plugins\\module_%06d_x64_rel.dll\r\n",
                      i % 1000, i);
        content += line;
    }
    list->setContent(content);
}

const std::string& policyBytes()
{
    // Built on the first call and kept until exit, so later callers get the same bytes without
    // serialising again.
    static const std::string bytes = [] {
        CMimeMessage message;
        buildPolicy(message);
        std::string out;
        message.store(out);
        return out;
    }();
    return bytes;
}

void BM_Serialise(benchmark::State& state)
{
    CMimeMessage message;
    buildPolicy(message);
    std::size_t size = 0;
    for (auto _ : state) {
        // A fresh string each time keeps the growth of the output buffer in the measurement.
        std::string out;
        message.store(out);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Serialise)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state)
{
    const std::string& bytes = policyBytes();
    for (auto _ : state) {
        CMimeMessage message;
        const std::int64_t consumed = message.load(bytes.data(), bytes.size());
        // A parse that stops early would look faster than it is, so anything but full consumption
        // ends the benchmark with an error.
        if (consumed != static_cast<std::int64_t>(bytes.size())) {
            state.SkipWithError("message not parsed to its last byte");
            break;
        }
        benchmark::DoNotOptimize(message.getParts().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

#ifdef VL_BENCH_WITH_GMIME
void BM_ParseGmime(benchmark::State& state)
{
    const std::string& bytes = policyBytes();
    g_mime_init();
    GByteArray* array = g_byte_array_sized_new(static_cast<guint>(bytes.size()));
    g_byte_array_append(array, reinterpret_cast<const guint8*>(bytes.data()), static_cast<guint>(bytes.size()));
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(array);
        // The array is reused by every iteration, so the stream must not free it when
        // unreferenced; it is released once after the loop.
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        if (message == nullptr) {
            state.SkipWithError("gmime could not parse the message");
            // Leaving the loop here bypasses the releases at its end, so parser and stream are
            // dropped first.
            g_object_unref(parser);
            g_object_unref(stream);
            break;
        }
        benchmark::DoNotOptimize(message);
        g_object_unref(message);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    g_byte_array_free(array, TRUE);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseGmime)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
