// glacio-soak: many devices in one process, each through many poll rounds
// with control commands and cache loads between them, then all deleted.
//
//   glacio-soak [--devices 1000] [--rounds 1000] [--seed 1]
//
// The devices are driven in turns, round by round, as one host would drive a
// line of units. Each device answers from its own deterministic stream of
// random frames, now and then too short, and keeps the record those frames
// must leave behind. What is checked:
//  - every publication (SendSP) is exactly the record the device's answers, or
//    an accepted cache blob, gave, stamped with the round's time, and there is
//    one per finished round and per accepted blob, never one more;
//  - every request sent is the one due, and every control status read back is
//    what the unit's answer said;
//  - memory does not grow with the rounds: the heap blocks in use (and the C
//    library's bytes in use, where it keeps that count) are the same after the
//    last round as after the warm-up rounds, the anonymous resident memory
//    stays within a page-rounding margin (not checked under AddressSanitizer,
//    whose quarantine keeps freed blocks), and deleting the devices gives back
//    every block they held.
// Exit status: 0 when all of it held, 1 on a fault, 2 on a bad argument.
#include "bench/alloc_count.h"
#include "bench/answer_model.h"
#include "bench/quiet_stdout.h"

#include "glacio8000/device.h"
#include "glacio8000/protocol.h"
#include "host/standin/recorder.h"

#include <CLI/CLI.hpp>
#include <json/value.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define GLACIO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLACIO_SOAK_ASAN 1
#endif
#endif

namespace {

using glacio::kPollRequests;
using glacio::kPollSequence;
using proving::RecordImage;

// splitmix64: small, fast and good enough to vary frames.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    unsigned char byte() { return static_cast<unsigned char>(next()); }

private:
    std::uint64_t state_;
};

long g_faults = 0;

void fault(std::size_t device, long round, const char* what) {
    if (++g_faults <= 10)
        std::fprintf(stderr, "glacio-soak: device %zu, round %ld: %s\n", device, round, what);
}

void fault(const char* what) {
    ++g_faults;
    std::fprintf(stderr, "glacio-soak: %s\n", what);
}

// A device as the soak's host sees it: its publications are checked as they
// are made, and the requests it sends are noted by the host's transport.
class SoakDevice final : public VQZ_Glacio8000 {
public:
    SoakDevice(std::size_t index, std::uint64_t seed)
        : rng(seed ^ (index * 0x100000001B3ull)), index_(index) {}

    bool SendSP(int type, const unsigned char* data, unsigned int size, bool flag) override {
        ++publications;
        if (publications > due_publications)
            fault(index_, round, "published without a finished round");
        if (type != kDataType || size != glacio::kRecordSize || flag)
            fault(index_, round, "published with the wrong type, size or flag");
        else if (!proving::same_values(data, expected.data()))
            fault(index_, round, "published a record its answers did not give");
        else if (!proving::stamped_with(data, update_time_))
            fault(index_, round, "published a record not stamped with the round's time");
        return VQZ_Glacio8000::SendSP(type, data, size, flag);
    }

    void note_request(std::uint8_t device_class, std::uint8_t code, const std::uint8_t* data,
                      int count) {
        ++requests;
        request_class = device_class;
        request_code = code;
        request_count = count;
        std::memset(request_data, 0, sizeof request_data);
        if (count > 0 && static_cast<std::size_t>(count) <= sizeof request_data)
            std::memcpy(request_data, data, static_cast<std::size_t>(count));
    }

    std::size_t index() const { return index_; }

    Rng rng;
    long round = 0;
    RecordImage expected{};
    long publications = 0;
    long due_publications = 0;
    long requests = 0;
    std::uint8_t request_class = 0;
    std::uint8_t request_code = 0;
    int request_count = 0;
    std::uint8_t request_data[3] = {};

private:
    std::size_t index_;
};

struct Totals {
    long rounds = 0;
    long short_rounds = 0;
    long controls = 0;
    long cache_loads = 0;
    long publications = 0;
};

PMBusFrame g_frame;

// The host's batch rule list holds up to this many rules; it is set up with
// room for them, so the list itself never grows during the soak.
constexpr std::size_t kMaxBatchRules = 3;

// The next answer frame: data bytes from the device's stream, zero beyond 12.
const PMBusFrame& next_frame(SoakDevice& d, std::uint16_t length, std::uint8_t status) {
    g_frame = PMBusFrame{};
    g_frame.status = status;
    g_frame.length = length;
    for (std::size_t i = 0; i < PMBusFrame::kMinReadableData; ++i) g_frame.data[i] = d.rng.byte();
    return g_frame;
}

int deliver(SoakDevice& d, const PMBusFrame& frame) {
    d.rx_frame_ = &frame;
    return d.process_payload();
}

// True when the device has sent exactly one request since `before`, and it
// was `code` with `count` data bytes equal to `data`.
bool sent(const SoakDevice& d, long before, std::uint8_t code, int count,
          const std::uint8_t* data = nullptr) {
    return d.requests == before + 1 && d.request_class == glacio::kDeviceClass &&
           d.request_code == code && d.request_count == count &&
           (count == 0 || std::memcmp(d.request_data, data, static_cast<std::size_t>(count)) == 0);
}

std::int32_t read_status(SoakDevice& d, int code) {
    std::int32_t out = 0;
    int out_len = 0;
    d.DeviceIoControl(code, nullptr, 0, &out, sizeof out, out_len);
    if (out_len != 4) fault(d.index(), d.round, "a status read handed out no value");
    return out;
}

// A control command; the unit answers it, or (one time in four) the round
// that follows takes over before it can.
void control(SoakDevice& d, Totals& totals) {
    static const int kSendCodes[] = {100, 102, 106};
    static const int kReadCodes[] = {101, 103, 107};
    const int code = kSendCodes[d.rng.below(3)];
    const glacio::ControlCode& c = *glacio::find_control_code(code);
    const auto setpoint = static_cast<std::int16_t>(static_cast<int>(d.rng.below(6553)) - 3276);
    std::int32_t out = 0;
    int out_len = 0;
    const long before = d.requests;
    d.DeviceIoControl(code, &setpoint, sizeof setpoint, &out, sizeof out, out_len);
    ++totals.controls;

    const auto tenths = static_cast<std::uint16_t>(setpoint * 10);
    const std::uint8_t data[3] = {c.lead, static_cast<std::uint8_t>(tenths >> 8),
                                  static_cast<std::uint8_t>(tenths & 0xFF)};
    if (!sent(d, before, c.request, c.setpoint ? 3 : 1, data))
        fault(d.index(), d.round, "a control command sent the wrong request");
    if (out != glacio::CTL_OK || out_len != 4)
        fault(d.index(), d.round, "a control command was not handed over");
    if (read_status(d, kReadCodes[d.rng.below(3)]) != glacio::CTL_PENDING)
        fault(d.index(), d.round, "a control command is not pending before its answer");
    if (d.rng.below(4) == 0) return;

    const std::uint8_t status =
        d.rng.below(2) == 0 ? 0 : static_cast<std::uint8_t>(1 + d.rng.below(255));
    if (deliver(d, next_frame(d, static_cast<std::uint16_t>(d.rng.below(13)), status)) != 0)
        fault(d.index(), d.round, "a control answer was not taken");
    const std::int32_t want = status == 0 ? glacio::CTL_OK : glacio::CTL_FAILED;
    if (read_status(d, kReadCodes[d.rng.below(3)]) != want)
        fault(d.index(), d.round, "the control status is not what the unit answered");
}

// A cached record: one blob a byte short, refused, then the whole one.
void cache_load(SoakDevice& d, Totals& totals) {
    RecordImage blob;
    for (unsigned char& b : blob) b = d.rng.byte();
    const long published = d.publications;
    if (d.LoadFromCache(blob.data(), static_cast<int>(blob.size() - 1)) ||
        d.publications != published)
        fault(d.index(), d.round, "a blob of 80 bytes was taken");
    d.expected = blob;
    ++d.due_publications;
    if (!d.LoadFromCache(blob.data(), static_cast<int>(blob.size())))
        fault(d.index(), d.round, "a blob of 81 bytes was refused");
    ++totals.cache_loads;
}

// One poll round. One round in 64 meets an answer that is too short and
// ends there without a publication.
void poll_round(SoakDevice& d, Totals& totals) {
    d.batch_rules_.resize(d.rng.below(kMaxBatchRules + 1));
    const bool cut = d.rng.below(64) == 0;
    const std::size_t cut_at = cut ? 1 + d.rng.below(kPollRequests - 1) : kPollRequests;

    long before = d.requests;
    d.RefreshStatus();
    if (!sent(d, before, kPollSequence[0].request, 0))
        fault(d.index(), d.round, "a round did not start with its first request");
    for (std::size_t i = 0; i < kPollRequests; ++i) {
        const glacio::PollStep& step = kPollSequence[i];
        const bool refuse = i == cut_at && step.min_length > 0;
        const auto length = static_cast<std::uint16_t>(refuse ? d.rng.below(step.min_length)
                                                              : step.min_length + d.rng.below(3));
        const bool last = i + 1 == kPollRequests;
        const PMBusFrame& frame = next_frame(d, length, d.rng.byte());
        // The record must hold the answer's fields before the last answer
        // publishes it.
        if (!refuse) proving::apply_answer(step.request, frame.data, d.expected);
        if (last && !refuse) ++d.due_publications;
        before = d.requests;
        const int rc = deliver(d, frame);
        if (refuse) {
            if (rc != step.short_result || d.requests != before)
                fault(d.index(), d.round, "a short answer was not refused");
            ++totals.short_rounds;
            return;
        }
        if (last) {
            if (rc != 0 || d.requests != before)
                fault(d.index(), d.round, "the last answer did not end the round");
        } else if (rc != 1 || !sent(d, before, kPollSequence[i + 1].request, 0)) {
            fault(d.index(), d.round, "an answer did not send the next request");
        }
    }
    ++totals.rounds;
    if (!d.batch_rules_.empty() || d.signal_seq_ != 20)
        fault(d.index(), d.round, "the round end left its batch rules or missed alarm reports");
}

// One round of one device: now and then a control command or a cache load
// first, then the poll round, and now and then a value query. The first
// round takes every path, so that whatever a path sets up once (the
// unwinder's tables at the first exception, say) is done by the warm-up.
void drive(SoakDevice& d, Totals& totals) {
    const bool first = d.round == 0;
    if (first || d.rng.below(8) == 0) control(d, totals);
    if (first || d.rng.below(32) == 0) cache_load(d, totals);
    poll_round(d, totals);
    if (first || d.rng.below(100) == 0) {
        try {
            (void)d.Get_Value(0, "temperature");
            fault(d.index(), d.round, "a value query answered");
        } catch (const std::out_of_range& e) {
            const char* want = d.data_ready_ ? "不支持变量" : "数据未就绪";
            if (std::strcmp(e.what(), want) != 0)
                fault(d.index(), d.round, "a value query failed with the wrong text");
        }
    }
    if (d.publications != d.due_publications)
        fault(d.index(), d.round, "publications and finished rounds disagree");
}

// Settings in application mode 3 with two threshold entries, as a device in
// the field is set up.
Json::Value device_settings() {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = "3";
    for (const char* key : {"glacio8000_7", "glacio8000_18"}) {
        Json::Value& entry = settings["thresholdSetting"][key];
        entry["SignalName"] = key;
        entry["NMAlarmID"] = "12017";
        entry["ID"] = "1";
        entry["SignalNumber"] = "1";
    }
    return settings;
}

struct MemorySample {
    long blocks = 0;             // operator new blocks in use
    std::size_t heap_bytes = 0;  // C library's bytes in use (0 under AddressSanitizer)
    long rss_anon_kib = 0;       // anonymous resident memory
};

long rss_anon_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return 0;
}

MemorySample sample() {
    MemorySample s;
    s.rss_anon_kib = rss_anon_kib();
#ifndef GLACIO_SOAK_ASAN
    s.heap_bytes = mallinfo2().uordblks;
#endif
    s.blocks = proving::live_allocations();
    return s;
}

// Anonymous memory may move by a few pages that no allocation explains (the
// kernel's accounting, stack pages); anything beyond this is growth.
constexpr long kRssMarginKib = 256;

struct Options {
    long devices = 1000;
    long rounds = 1000;
    std::uint64_t seed = 1;
};

int soak(const Options& o) {
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.set_recording(false);
    host.transport = [](PMBusProtocol& device, std::uint8_t device_class, std::uint8_t code,
                        const std::uint8_t* data, int count) {
        static_cast<SoakDevice&>(device).note_request(device_class, code, data, count);
    };
    const Json::Value settings = device_settings();
    const long warm_up = std::max(1L, o.rounds / 10);
    const auto n = static_cast<std::size_t>(o.devices);
    Totals totals;
    MemorySample before, warm, end, after;
    const auto start = std::chrono::steady_clock::now();
    {
        proving::QuietStdout quiet;
        before = sample();
        std::unique_ptr<SoakDevice*[]> devices(new SoakDevice*[n]);
        for (std::size_t i = 0; i < n; ++i) {
            devices[i] = new SoakDevice(i, o.seed);
            devices[i]->data_id_ = static_cast<std::uint32_t>(1000 + i);
            devices[i]->InitSetting(settings);
            std::memcpy(devices[i]->expected.data(), glacio::record_bytes(devices[i]->data_),
                        glacio::kRecordSize);
            devices[i]->ao_names_ = {"return_air", "humidity"};
            devices[i]->ao_values_ = {{"return_air", 23.5f}, {"humidity", 40.0f}};
            devices[i]->batch_rules_.reserve(kMaxBatchRules);
        }
        for (long r = 0; r < o.rounds; ++r) {
            for (std::size_t i = 0; i < n; ++i) {
                devices[i]->round = r;
                drive(*devices[i], totals);
            }
            if (r + 1 == warm_up) warm = sample();
        }
        end = sample();
        for (std::size_t i = 0; i < n; ++i) {
            totals.publications += devices[i]->publications;
            delete static_cast<SMDSPDevice*>(devices[i]);
        }
        devices.reset();
        after = sample();
    }
    host.clear();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf(
        "glacio-soak: %ld devices x %ld rounds in %.1f s: %ld rounds ended, %ld cut short, "
        "%ld control commands, %ld cache loads, %ld publications checked\n",
        o.devices, o.rounds, seconds, totals.rounds, totals.short_rounds, totals.controls,
        totals.cache_loads, totals.publications);
    std::printf(
        "glacio-soak: heap blocks in use: %ld before the devices, %ld after %ld rounds, "
        "%ld after %ld, %ld once deleted\n",
        before.blocks, warm.blocks, warm_up, end.blocks, o.rounds, after.blocks);
#ifndef GLACIO_SOAK_ASAN
    std::printf("glacio-soak: heap bytes in use: %zu after %ld rounds, %zu after %ld\n",
                warm.heap_bytes, warm_up, end.heap_bytes, o.rounds);
#endif
    std::printf(
        "glacio-soak: anonymous resident memory: %ld KiB after %ld rounds, %ld KiB after %ld\n",
        warm.rss_anon_kib, warm_up, end.rss_anon_kib, o.rounds);

    if (end.blocks != warm.blocks) fault("heap blocks in use grew with the rounds");
    if (end.heap_bytes != warm.heap_bytes) fault("heap bytes in use grew with the rounds");
#ifndef GLACIO_SOAK_ASAN
    // Under AddressSanitizer freed blocks wait in its quarantine, so resident
    // memory grows by design there; the block count above still holds.
    if (end.rss_anon_kib - warm.rss_anon_kib > kRssMarginKib)
        fault("resident memory grew with the rounds");
#endif
    if (after.blocks != before.blocks) fault("deleted devices kept heap blocks");
    if (g_faults != 0) {
        std::printf("glacio-soak: FAILED, %ld faults\n", g_faults);
        return 1;
    }
    std::printf("glacio-soak: passed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Drives many devices through many rounds and checks what they publish and hold"};
    app.add_option("--devices", o.devices, "Devices in the process")
        ->check(CLI::Range(1L, 100000L));
    app.add_option("--rounds", o.rounds, "Poll rounds per device")
        ->check(CLI::Range(1L, 10000000L));
    app.add_option("--seed", o.seed, "Seed of the frames' random stream");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return soak(o);
}
