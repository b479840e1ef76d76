// frelk compose + parse against raw zlib deflate + inflate of the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench_support/benchmark_main.h"
#include "frelk/frelk.h"

namespace {

// A JSON document of about `size` bytes, shaped like event frames.
std::string JsonPayload(std::size_t size) {
    // The loop adds whole frame records until the text reaches size, then the text is cut to size
    // - 2 and "]}" appended, so the result is exactly size bytes; size must be at least 2.
    std::string out = "{\"frames\":[";
    for (int i = 0; out.size() < size; ++i) {
        // Timestamps step 100 ms, confidences cycle through 50..99 and tracker ids through 0..36,
        // so the records repeat as event frames do.
        out += "{\"clockWall\":" + std::to_string(1700000000000 + i * 100) +
               ",\"descriptors\":[{\"objectType\":\"person\",\"confidenceLevel\":" + std::to_string(50 + i % 50) +
               ",\"trackerID\":\"" + std::to_string(i % 37) + "\",\"coord\":[" + std::to_string(i % 900) + "," +
               std::to_string((i * 7) % 900) + ",80,160]}]},";
    }
    out.resize(size - 2);
    out += "]}";
    return out;
}

void BM_FrelkComposeParse(benchmark::State &state) {
    const std::string body = JsonPayload(static_cast<std::size_t>(state.range(0)));
    const std::string head = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":1700000000000,"type":"event","name":"KeenSightTrack"})";
    // 0 or 1, passed as the compression flag for both head and body.
    const int compressed = static_cast<int>(state.range(1));
    for (auto _ : state) {
        frelk_t *msg = nullptr;
        frelk_compose(&msg, 1, compressed, reinterpret_cast<const uint8_t *>(head.data()), head.size(), 1, compressed,
                      reinterpret_cast<const uint8_t *>(body.data()), body.size());
        frelk_t *parsed = nullptr;
        // Each iteration composes a new message and parses it back; both are released before the
        // next iteration.
        if (frelk_parse(&parsed, frelk_data(msg), frelk_size(msg)) != 0) {
            state.SkipWithError("parse failed");
        }
        benchmark::DoNotOptimize(parsed->body);
        FrelkDeref{}(parsed);
        FrelkDeref{}(msg);
    }
    // Bytes counted are the uncompressed head plus body per iteration, the same measure the zlib
    // baseline uses.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(head.size() + body.size()));
}

void BM_RawZlibDeflateInflate(benchmark::State &state) {
    const std::string body = JsonPayload(static_cast<std::size_t>(state.range(0)));
    const std::string head = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":1700000000000,"type":"event","name":"KeenSightTrack"})";
    // compressBound of the body also covers the head, which is shorter than every registered body
    // size (1 KiB and up).
    std::vector<Bytef> z(compressBound(body.size()));
    std::vector<Bytef> back(body.size());
    for (auto _ : state) {
        // Head and body are deflated and inflated separately, as frelk receives them as two parts.
        for (const std::string *text : {&head, &body}) {
            uLongf zLen = z.size();
            compress2(z.data(), &zLen, reinterpret_cast<const Bytef *>(text->data()), text->size(),
                      Z_DEFAULT_COMPRESSION);
            uLongf backLen = back.size();
            uncompress(back.data(), &backLen, z.data(), zLen);
            benchmark::DoNotOptimize(back.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(head.size() + body.size()));
}

}  // namespace

// 1 KiB, 64 KiB and 1 MiB, each plain and compressed: six runs.
BENCHMARK(BM_FrelkComposeParse)
    ->ArgNames({"bytes", "compressed"})
    ->ArgsProduct({{1 << 10, 64 << 10, 1 << 20}, {0, 1}});
BENCHMARK(BM_RawZlibDeflateInflate)->ArgName("bytes")->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

VEXA_BENCHMARK_MAIN(
    "The event channel's message work: frelk compose and parse of event-shaped JSON (1 KiB to 1 MiB, plain\n"
    "and compressed) against raw zlib deflate and inflate of the same bytes; and the choice of key-moment\n"
    "frames for a 5-minute event at 10 frames per second with 5 objects a frame.",
    "build/bench/event/event_bench [options]");
