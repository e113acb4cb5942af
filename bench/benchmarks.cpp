// glacio-bench: what the plugin's work costs on the controller's CPU, per
// operation, with the heap allocations each makes.
//
// Every benchmark but BM_WireAnswer drives a device linked straight against
// the stand-in host with recording off, so the host does nothing and only
// the plugin's own work is measured. The plugin's diagnostic lines are
// written to /dev/null. BM_WireAnswer measures the stand-in host's wire
// framing, not the plugin: the controller's host frames the line itself.
//
// Counters per benchmark:
//   allocs/op   heap allocations through operator new per operation
//   mallocs/op  calls of malloc, calloc and realloc per operation, whoever
//               made them (JsonCpp's and the C library's own, and those
//               under operator new); not shown in a sanitizer build
// and for the poll round:
//   line_ms    time of the same round on the serial line at the device's preset speed
//   line/cpu   how many rounds' worth of CPU time fit into one round on the line
#include "bench/alloc_count.h"
#include "bench/malloc_count.h"
#include "bench/quiet_stdout.h"
#include "bench/round_frames.h"

#include "glacio8000/device.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/standin/recorder.h"

#include "host/wire/framing.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

standin::Host& host() { return standin::Host::instance(); }

// A stand-in host that does nothing: no call log, no observer.
void silent_host() {
    host().clear();
    host().set_recording(false);
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Heap allocations so far, both ways of counting them.
struct HeapCalls {
    long news;
    long mallocs;  // -1 where malloc is not counted
};
HeapCalls heap_calls() { return {proving::allocations(), proving::malloc_calls()}; }

// Sets the allocation counters from the calls made in the measured operations.
void set_heap_counters(benchmark::State& state, long news, long mallocs) {
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(news), benchmark::Counter::kAvgIterations);
    if (proving::malloc_calls() >= 0)
        state.counters["mallocs/op"] =
            benchmark::Counter(static_cast<double>(mallocs), benchmark::Counter::kAvgIterations);
}

// Runs the timed loop of `state` over `op` and sets the allocation counters.
// Returns the CPU seconds per operation of this run.
template <typename Op>
double measure(benchmark::State& state, Op&& op) {
    proving::QuietStdout quiet;
    const HeapCalls before = heap_calls();
    const double cpu_before = cpu_seconds();
    for (auto _ : state) op();
    const double cpu = cpu_seconds() - cpu_before;
    const HeapCalls after = heap_calls();
    set_heap_counters(state, after.news - before.news, after.mallocs - before.mallocs);
    return state.iterations() == 0 ? 0 : cpu / static_cast<double>(state.iterations());
}

// The poll round's figures from its last run, for the summary line.
struct RoundSummary {
    bool ran = false;
    double cpu_seconds = 0;
    proving::LineCost line{};
    long baud = 0;
};
RoundSummary g_round;

void BM_PollRound(benchmark::State& state) {
    silent_host();
    VQZ_Glacio8000 dev;
    const proving::RoundFrames& frames = proving::healthy_round();
    const double per_round = measure(state, [&] { proving::run_round(dev, frames); });
    if (dev.signal_seq_ != 20 || !dev.batch_rules_.empty()) {
        state.SkipWithError("the round did not end with its nineteen alarm reports");
        return;
    }
    g_round = {true, per_round, proving::line_cost(frames, dev), dev.serial_setting_};
    state.counters["line_ms"] = g_round.line.seconds * 1e3;
    state.counters["line/cpu"] = per_round > 0 ? g_round.line.seconds / per_round : 0;
}
BENCHMARK(BM_PollRound);

void BM_LoadFromCache(benchmark::State& state) {
    silent_host();
    VQZ_Glacio8000 dev;
    unsigned char blob[glacio::kRecordSize] = {};
    for (std::size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<unsigned char>(i * 37);
    bool ok = true;
    measure(state, [&] { ok = dev.LoadFromCache(blob, static_cast<int>(sizeof blob)) && ok; });
    if (!ok) state.SkipWithError("the cache refused an 81-byte blob");
}
BENCHMARK(BM_LoadFromCache);

// Settings of a device in application mode 3 with `entries` threshold entries.
Json::Value threshold_settings(int entries) {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = "3";
    Json::Value& thresholds = settings["thresholdSetting"];
    for (int i = 0; i < entries; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "glacio8000_signal_%03d", i);
        Json::Value& entry = thresholds[key];
        entry["SignalName"] = std::string("signal ") + key;
        entry["NMAlarmID"] = std::to_string(12000 + i);
        entry["ID"] = std::to_string(i);
        entry["SignalNumber"] = std::to_string(i % 7);
    }
    return settings;
}

// The same settings again on the same device: every entry is there already
// and is replaced. The first call, which adds them, is made before the count.
void BM_InitSetting(benchmark::State& state) {
    silent_host();
    VQZ_Glacio8000 dev;
    dev.data_id_ = 4711;
    const Json::Value settings = threshold_settings(static_cast<int>(state.range(0)));
    {
        proving::QuietStdout quiet;
        dev.InitSetting(settings);
    }
    measure(state, [&] { benchmark::DoNotOptimize(dev.InitSetting(settings)); });
}
BENCHMARK(BM_InitSetting)->Arg(100);

// The first call on a fresh device, which adds every entry to the maps. The
// device is made and deleted with the clock stopped and outside the counts.
void BM_InitSettingFresh(benchmark::State& state) {
    silent_host();
    const Json::Value settings = threshold_settings(static_cast<int>(state.range(0)));
    proving::QuietStdout quiet;
    long news = 0;
    long mallocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dev = std::make_unique<VQZ_Glacio8000>();
        dev->data_id_ = 4711;
        state.ResumeTiming();
        const HeapCalls before = heap_calls();
        benchmark::DoNotOptimize(dev->InitSetting(settings));
        const HeapCalls after = heap_calls();
        state.PauseTiming();
        news += after.news - before.news;
        mallocs += after.mallocs - before.mallocs;
        dev.reset();
        state.ResumeTiming();
    }
    set_heap_counters(state, news, mallocs);
}
BENCHMARK(BM_InitSettingFresh)->Arg(100);

// One answer through the stand-in host's wire framing: encoded as the unit
// sends it, then decoded from the line byte by byte as our host receives it.
// The plugin takes no part; this is the cost of our host's framing.
void BM_WireAnswer(benchmark::State& state) {
    const PMBusFrame& answer = proving::healthy_round().answers[glacio::kPollRequests - 1];
    const VQZ_Glacio8000 dev;
    const wire::Header header = proving::frame_header(dev, wire::kRtnNormal);
    std::uint8_t line[wire::kMaxFrameSize];
    wire::Decoder decoder;
    bool ok = true;
    measure(state, [&] {
        const std::size_t n = wire::encode(header, answer.data, answer.length, line, sizeof line);
        bool got = false;
        decoder.feed(line, n, got);
        ok = ok && got;
    });
    if (!ok) state.SkipWithError("the decoder did not give the frame back");
}
BENCHMARK(BM_WireAnswer);

void print_summary() {
    if (!g_round.ran) return;
    const double cpu_us = g_round.cpu_seconds * 1e6;
    const double line_ms = g_round.line.seconds * 1e3;
    std::fprintf(stderr,
                 "poll round: %.2f us CPU; on the line at %ld baud %.1f ms (%zu bytes); "
                 "ratio 1 : %.0f\n",
                 cpu_us, g_round.baud, line_ms, g_round.line.bytes,
                 g_round.cpu_seconds > 0 ? g_round.line.seconds / g_round.cpu_seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
