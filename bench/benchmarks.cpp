// glacio-bench: what the plugin's work costs on the controller's CPU, per
// operation, with the heap allocations each makes.
//
// Every benchmark drives a device linked straight against the stand-in host
// with recording off, so the host does nothing and only the plugin's own work
// is measured. The plugin's diagnostic lines are written to /dev/null.
//
// Counters per benchmark:
//   allocs/op  heap allocations (operator new) per operation
// and for the poll round:
//   line_ms    time of the same round on the serial line at the device's preset speed
//   line/cpu   how many rounds' worth of CPU time fit into one round on the line
#include "bench/alloc_count.h"
#include "bench/quiet_stdout.h"
#include "bench/round_frames.h"

#include "glacio8000/device.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/recorder.h"

#include "host/wire/framing.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <time.h>

#include <cstdio>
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

// Runs the timed loop of `state` over `op` and sets the allocation counter.
// Returns the CPU seconds per operation of this run.
template <typename Op>
double measure(benchmark::State& state, Op&& op) {
    proving::QuietStdout quiet;
    const long allocs_before = proving::allocations();
    const double cpu_before = cpu_seconds();
    for (auto _ : state) op();
    const double cpu = cpu_seconds() - cpu_before;
    const long allocs = proving::allocations() - allocs_before;
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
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

void BM_InitSetting(benchmark::State& state) {
    silent_host();
    VQZ_Glacio8000 dev;
    dev.data_id_ = 4711;
    const Json::Value settings = threshold_settings(static_cast<int>(state.range(0)));
    measure(state, [&] { benchmark::DoNotOptimize(dev.InitSetting(settings)); });
}
BENCHMARK(BM_InitSetting)->Arg(100);

// One answer through the wire: encoded as the unit sends it, then decoded
// from the line byte by byte as the host receives it.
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
