// The device settings: application mode, per-signal alarm information and
// the settings trace on standard output.
#include "fixture.h"

#include "framework/device_settings.h"
#include "framework/trace.h"

#include <json/reader.h>
#include <json/value.h>

#include <locale.h>
#include <stdlib.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using TextMap = std::map<std::string, std::string>;

// A parse failure is recorded without ending the test, because gtest's fatal assertions can only
// be used in functions that return void. The caller then goes on with whatever value the reader
// left.
Json::Value json(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors))
        ADD_FAILURE() << "test JSON does not parse: " << errors << text;
    return value;
}

// Runs InitSetting with standard output captured, so that one Outcome holds what was printed
// beside how the call ended. The tests then read the device's own members to see the state it
// left, also after an exception.
class Settings : public DeviceTest {
protected:
    // This id is the 4242 in the expected traces, both in the "InitSetting 4242" line and in front
    // of each "is missing" message.
    Settings() { dev.data_id_ = 4242; }

    struct Outcome {
        std::string out;          // what the call wrote to standard output
        int result = 0;           // its result, when it returned
        bool json_error = false;  // an exception of the JSON library left the call
        std::string error;        // what() of any exception that left the call
    };

    // Exceptions are kept in the Outcome because several tests expect one. The capture ends after
    // the handlers, so it is closed on both paths; gtest allows only one capture of standard
    // output at a time. After an exception result stays 0, so check error before trusting it.
    Outcome init(const Json::Value& settings) {
        Outcome o;
        testing::internal::CaptureStdout();
        try {
            o.result = dev.InitSetting(settings);
        } catch (const Json::Exception& e) {
            // Json::Exception derives from std::exception, so its handler has to come first. In
            // the other order json_error would stay false for errors of the JSON library.
            o.json_error = true;
            o.error = e.what();
        } catch (const std::exception& e) {
            o.error = e.what();
        }
        o.out = testing::internal::GetCapturedStdout();
        return o;
    }
    // Without this overload a literal would convert implicitly to a Json::Value holding a string,
    // and the JSON text would never be parsed. Parsing also happens before the capture starts.
    Outcome init(const char* text) { return init(json(text)); }

    // Counts the calls the host recorded under this name since they were last cleared. The cast
    // lets tests compare with plain int literals.
    int init_calls() const { return static_cast<int>(calls_named("InitSetting").size()); }
};

// Settings that exercise every line of the trace, and that trace. The keys
// are listed out of order: they are visited in the JSON library's order.
const char* const kWholeSettings = R"({
  "appSetting": {"b_mode": "3", "other": 1},
  "thresholdSetting": {
    "glacio8000_7": {"SignalName": "回风温度高", "NMAlarmID": "12008", "ID": "7",
                     "SignalNumber": "3"},
    "glacio8000_8": "off",
    "analog_2": {"SignalName": "送风温度", "NMAlarmID": "12002", "ID": "2"},
    "VQZ_Glacio8000_0": {"SignalName": "压缩机高压"},
    "analog_1": {"NMAlarmID": "12001", "ID": "1", "SignalNumber": "1"}
  },
  "portSetting": {"baud": 19200}
})";

// Keys come in byte order, so the capital V sorts before the lower-case names. A "mobile" line
// joins NMAlarmID, ID and SignalNumber, each followed by a semicolon; a missing one leaves its
// place empty, as in "12002;2;;" for analog_2. The entry glacio8000_8 is a string and gets its
// "here" line alone.
const char* const kWholeTrace =
    "InitSetting 4242 b_mode_:3\n"
    "here 1\n"
    "here 2\n"
    "here VQZ_Glacio8000_0\n"
    "4242 NMAlarmID is missing\n"
    "4242 ID is missing\n"
    "4242 SignalNumber is missing\n"
    "mobile:VQZ_Glacio8000_0:;;; level:0 value:0\n"
    "here analog_1\n"
    "mobile:analog_1:12001;1;1; level:12 value:40\n"
    "here analog_2\n"
    "4242 SignalNumber is missing\n"
    "mobile:analog_2:12002;2;; level:-1 value:1e-05\n"
    "here glacio8000_7\n"
    "mobile:glacio8000_7:12008;7;3; level:2 value:35.5\n"
    "here glacio8000_8\n";

class WholeCall : public Settings {
protected:
    // VQZ_Glacio8000_0 is absent from both maps, which is why its trace line shows level 0 and
    // value 0. The values cover a whole number, a fraction and an exponent form: 40, 35.5 and
    // 1e-05.
    WholeCall() {
        dev.threshold_levels_ = {{"analog_1", 12}, {"analog_2", -1}, {"glacio8000_7", 2}};
        dev.threshold_values_ = {{"analog_1", 40.0f}, {"analog_2", 1e-05f}, {"glacio8000_7", 35.5f}};
    }

    // Meant to run after one init(kWholeSettings) on a fresh device. A second call would add
    // another InitSetting to the host's call list and fail the last check.
    void expect_whole_call_state() const {
        EXPECT_EQ(dev.b_mode_, 3);
        EXPECT_EQ(dev.alarm_info_, (TextMap{{"VQZ_Glacio8000_0", ";;;"},
                                            {"analog_1", "12001;1;1;"},
                                            {"analog_2", "12002;2;;"},
                                            {"glacio8000_7", "12008;7;3;"}}));
        // analog_1 has no SignalName in the settings, so it has alarm information but no entry
        // here.
        EXPECT_EQ(dev.signal_names_, (TextMap{{"VQZ_Glacio8000_0", "压缩机高压"},
                                              {"analog_2", "送风温度"},
                                              {"glacio8000_7", "回风温度高"}}));
        // The key the host maps lacked is added by reading it; the entry that
        // is not an object is never looked up there.
        EXPECT_EQ(dev.threshold_levels_, (std::map<std::string, int>{{"VQZ_Glacio8000_0", 0},
                                                                     {"analog_1", 12},
                                                                     {"analog_2", -1},
                                                                     {"glacio8000_7", 2}}));
        EXPECT_EQ(dev.threshold_values_.size(), 4u);
        // at() throws for a key that is not there, whereas operator[] would insert the very entry
        // this line is meant to find.
        EXPECT_EQ(dev.threshold_values_.at("VQZ_Glacio8000_0"), 0.0f);
        EXPECT_EQ(host().call_names(), std::vector<std::string>{"InitSetting"});
    }
};

TEST_F(WholeCall, WritesTheWholeTraceAndFillsTheMaps) {
    const Outcome o = init(kWholeSettings);
    // Checked first, so that an unexpected exception shows its message before the long trace
    // comparison fails.
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, kWholeTrace);
    expect_whole_call_state();
}

// Saves the format state of std::cout and puts it back, also when a test fails.
class CoutFormatGuard {
public:
    // The width is not saved: a formatted insertion resets it to 0, so 0 is its resting value, and
    // the destructor sets just that.
    CoutFormatGuard()
        : flags_(std::cout.flags()), precision_(std::cout.precision()), fill_(std::cout.fill()) {}
    ~CoutFormatGuard() {
        std::cout.flags(flags_);
        std::cout.precision(precision_);
        std::cout.fill(fill_);
        std::cout.width(0);
    }

private:
    std::ios_base::fmtflags flags_;
    std::streamsize precision_;
    char fill_;
};

TEST_F(WholeCall, HostStreamFormatLeavesTheTraceAlone) {
    const CoutFormatGuard guard;
    // Each manipulator would show in a trace written with std::cout's own formatting: level 12 in
    // upper-case hex is "C", and 40 becomes "+40.0". The width stays pending until the next
    // formatted insertion, which would be padded with asterisks to 12 characters.
    std::cout << std::hex << std::fixed << std::setprecision(1) << std::showpos << std::uppercase
              << std::setfill('*') << std::setw(12);
    const Outcome o = init(kWholeSettings);
    EXPECT_EQ(o.out, kWholeTrace);
    expect_whole_call_state();
}

// A C locale whose decimal point is a comma, taken from the environment by
// setlocale(LC_ALL, "") as a host does. It is made for the test with localedef
// in a temporary directory named by LOCPATH, never in the system's locales,
// and everything is put back when the object goes.
class CommaDecimalLocale {
public:
    // Does not throw when the locale cannot be made. It records the reason in failure_, and the
    // test is expected to look there and skip before relying on the comma.
    CommaDecimalLocale() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // directory's real name is known only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "glacio-locale-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            failure_ = "no temporary directory for the locale";
            return;
        }
        dir_ = pattern;
        {
            // The enclosing block closes the stream, which writes out its buffer; localedef would
            // otherwise find an empty or partial definition.
            std::ofstream def(dir_ / "comma.def");
            def << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                   "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                   "END LC_NUMERIC\n";
        }
        // localedef warns about the categories left out and says so in its
        // exit status; whether the locale works is tested below instead.
        const std::string command = "localedef -c -i '" + (dir_ / "comma.def").string() +
                                    "' -f ANSI_X3.4-1968 '" + (dir_ / "comma").string() +
                                    "' >/dev/null 2>&1";
        (void)std::system(command.c_str());

        // A null locale argument asks for the current setting without changing it. The answer is
        // copied at once, because a later setlocale call may overwrite the string it points to.
        saved_locale_ = std::setlocale(LC_ALL, nullptr);
        // Both variables have to be saved before the setenv calls below replace them.
        save_env("LOCPATH", locpath_);
        save_env("LC_ALL", lc_all_);
        ::setenv("LOCPATH", dir_.c_str(), 1);
        ::setenv("LC_ALL", "comma", 1);
        // An empty name means the environment decides, and LC_ALL takes precedence over the other
        // locale variables there. On failure setlocale returns null and leaves the current locale
        // in force.
        if (std::setlocale(LC_ALL, "") == nullptr) {
            failure_ = "localedef made no usable locale (needs localedef and the charmap "
                       "ANSI_X3.4-1968 of the Debian package locales)";
            return;
        }
        char probe[16];
        // Loading is not enough, as the locale might still write a point. printf takes its decimal
        // point from LC_NUMERIC, so 35.5 has to come out as "35,5".
        std::snprintf(probe, sizeof probe, "%g", 35.5);
        if (std::string_view(probe) != "35,5")
            failure_ = std::string("the made locale writes 35.5 as ") + probe + ", not 35,5";
    }
    // Puts the C locale back first, then the environment, and deletes the files last, when nothing
    // refers to them any longer.
    ~CommaDecimalLocale() {
        std::setlocale(LC_ALL, saved_locale_.c_str());
        restore_env("LOCPATH", locpath_);
        restore_env("LC_ALL", lc_all_);
        // With an error_code, remove_all reports a file system error there instead of throwing,
        // which in a destructor would end the program. An empty dir_ means that no directory was
        // made.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would restore the locale and delete the directory a second time when it is destroyed.
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // Empty when the locale is in force, else why it could not be made.
    const std::string& failure() const { return failure_; }

private:
    // The flag tells a variable that was not set from one set to the empty string; the two are put
    // back differently.
    struct SavedEnv {
        bool set = false;
        std::string value;
    };
    static void save_env(const char* name, SavedEnv& saved) {
        const char* v = std::getenv(name);
        saved.set = v != nullptr;
        // The text is copied because a later setenv may invalidate the pointer from getenv.
        if (v != nullptr) saved.value = v;
    }
    static void restore_env(const char* name, const SavedEnv& saved) {
        if (saved.set)
            ::setenv(name, saved.value.c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::filesystem::path dir_;
    std::string failure_;
    std::string saved_locale_ = "C";
    SavedEnv locpath_, lc_all_;
};

TEST_F(WholeCall, DecimalCommaLocaleLeavesTheTraceAlone) {
    const CommaDecimalLocale locale;
    // A machine without localedef or the charmap skips the test. GTEST_SKIP returns from the test
    // body, so the destructor of the locale object still runs.
    if (!locale.failure().empty()) GTEST_SKIP() << locale.failure();
    const Outcome o = init(kWholeSettings);
    EXPECT_EQ(o.out, kWholeTrace);
}

// A thread that has set a locale of its own gets the C locale's numbers, and
// keeps its locale afterwards.
TEST_F(WholeCall, ThreadsOwnDecimalCommaLocaleLeavesTheTraceAlone) {
    const CommaDecimalLocale locale;
    if (!locale.failure().empty()) GTEST_SKIP() << locale.failure();
    // Copies the global locale while the comma is in force. The global one then goes back to "C",
    // so the comma exists in this thread's locale alone; a writer that only looked after the
    // global locale would print "35,5".
    const locale_t comma = ::duplocale(LC_GLOBAL_LOCALE);
    ASSERT_NE(comma, static_cast<locale_t>(nullptr));
    std::setlocale(LC_ALL, "C");
    // The returned handle is kept because the thread has to be switched back to it before the
    // comma locale is freed; freeing a locale still in use is undefined.
    const locale_t before = ::uselocale(comma);
    testing::internal::CaptureStdout();
    // The three numbers take both forms: 35.5 has a decimal point, 1e-05 has none, and -1234567 is
    // rounded to six digits as -1.23457e+06.
    trace::line().real(35.5).text(" ").real(1e-05).text(" ").real(-1234567.0).end();
    const std::string out = testing::internal::GetCapturedStdout();
    char after[16];
    // Has to run before the thread's locale is switched back, since it tests whether the comma is
    // still in force after the trace line.
    std::snprintf(after, sizeof after, "%g", 35.5);
    ::uselocale(before);
    ::freelocale(comma);
    EXPECT_EQ(out, "35.5 1e-05 -1.23457e+06\n");
    EXPECT_STREQ(after, "35,5") << "the thread's own locale is put back";
}

// Threshold values as the C locale's "%g" writes them, at the edges of its
// two forms and of its six digits.
TEST(TraceNumbers, RealIsTheGeneralFormWithSixDigits) {
    // Among the edges, 123456 prints in full while 1234567 becomes 1.23457e+06. 999999.5 rounds up
    // to a seventh digit and turns into 1e+06, and 0.0001 stays as it is while 0.00001234 becomes
    // 1.234e-05. Negative zero keeps its sign as "-0", and 1e-45f is a subnormal float.
    const double values[] = {0.1f,     35.5f,   123456,   1234567,   999999.5, 0.0001,
                             0.00001234, 1e-05f, -2.25,    -0.0,      3.4e38f,  1e-45f,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (const double v : values) {
        char expected[32];
        // The expected text comes from the C library itself, so the two can only agree while the
        // process runs with a point as its decimal mark.
        std::snprintf(expected, sizeof expected, "%g", v);
        testing::internal::CaptureStdout();
        trace::line().real(v).end();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(expected) + "\n");
    }
}

// A line longer than the writer holds at once reads the same as a short one:
// texts and numbers around and beyond that size, in every order.
TEST(TraceLines, LongLinesComeOutWhole) {
    // Ten lengths by five give 50 lines. LLONG_MIN takes 20 characters, so a first text of 100
    // puts the end of the integer at 120, and the longer ones push it beyond.
    for (const std::size_t first : {0u, 1u, 87u, 88u, 89u, 100u, 119u, 120u, 121u, 300u}) {
        for (const std::size_t second : {0u, 5u, 119u, 120u, 200u}) {
            SCOPED_TRACE(testing::Message() << first << " " << second);
            const std::string a(first, 'a');
            const std::string b(second, 'b');
            testing::internal::CaptureStdout();
            // These are the longest or most awkward numbers. LLONG_MIN cannot be negated within
            // its own type, ULLONG_MAX does not fit a signed one, and the real needs a sign and a
            // three-digit exponent.
            trace::line()
                .text(a)
                .sint(LLONG_MIN)
                .text(b)
                .real(-1.23457e+308)
                .uint(ULLONG_MAX)
                .text(a)
                .end();
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      a + "-9223372036854775808" + b + "-1.23457e+308" + "18446744073709551615" + a +
                          "\n");
        }
    }
}

// Standard output as a stream buffer that keeps every write and every flush
// it is asked for, in order.
class WriteLog : public std::streambuf {
public:
    // Swaps itself in as the buffer of std::cout and keeps the old one, which the destructor puts
    // back. While an object lives, ordinary std::cout output lands in events, so keep its scope
    // short.
    WriteLog() : saved_(std::cout.rdbuf(this)) {}
    ~WriteLog() override { std::cout.rdbuf(saved_); }
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    std::vector<std::string> events;  // each write's bytes, or "<flush>"

protected:
    // A block handed over in one call becomes one event. Returning n says that the whole block was
    // taken; a smaller number would put the stream in a failed state.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        events.emplace_back(s, static_cast<std::size_t>(n));
        return n;
    }
    // No put area is set up, so a single character arrives here and becomes an event of its own. A
    // line feed sent separately from its line would therefore show as a second write. An eof
    // argument carries no character, and not_eof reports success.
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            events.emplace_back(1, traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }
    // Flushing the stream ends up here, which makes the order of flushes and writes visible.
    int sync() override {
        events.emplace_back("<flush>");
        return 0;
    }

private:
    std::streambuf* saved_;
};

// Each line, short or long, reaches the stream in one write, line feed
// included, and the plugin flushes it itself right after.
TEST(TraceLines, EachLineIsOneWriteFollowedByAFlush) {
    for (const std::size_t size : {0u, 1u, 118u, 119u, 120u, 121u, 250u, 5000u}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'k');
        // Made anew for each size, so that events starts empty.
        WriteLog log;
        // The number adds two characters and the end a line feed: a text of 118 gives 120
        // characters before the line feed, and one of 119 gives 120 without its last digit.
        trace::line().text(text).sint(-7).end();
        EXPECT_EQ(log.events, (std::vector<std::string>{text + "-7\n", "<flush>"}));
    }
}

// Devices polled from several threads write their lines at once; none is
// cut into by another's, however long.
TEST(TraceLines, LinesFromSeveralThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    testing::internal::CaptureStdout();
    {
        // The inner block and the joins make sure that no thread writes any more when the capture
        // is read. Destroying a thread that is still joinable would end the program.
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value, because the loop goes on changing t while
            // the threads run.
            threads.emplace_back([t] {
                // Letter and length belong together: thread 0 writes 300 times 'a', thread 3
                // writes 450 times 'd'. A mixture of two lines cannot match either of them.
                const std::string key(300 + 50 * t, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    trace::line().text("here ").text(key).text(" value:").real(35.5).end();
            });
        }
        for (std::thread& th : threads) th.join();
    }
    std::istringstream out(testing::internal::GetCapturedStdout());
    int lines = 0;
    for (std::string line; std::getline(out, line); ++lines) {
        ASSERT_GE(line.size(), 5u);
        // The key starts right after "here ", so its first letter tells which thread wrote the
        // line. For 'c' the expected key is 300 + 50 * 2 = 400 letters long.
        const char c = line[5];
        const std::string expected =
            "here " + std::string(300 + 50 * (c - 'a'), c) + " value:35.5";
        ASSERT_EQ(line, expected) << "line " << lines;
    }
    // Intact lines could still be lost or doubled, so the total of 4 * 200 = 800 is checked as
    // well.
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(Settings, SetsTheDataIdAndPassesTheHostResultOnEveryPath) {
    struct Case {
        const char* settings;
        std::uint32_t data_id;
        int host_result;
    };
    // The results include 0 and a negative number, so a fixed success value would not pass. The id
    // 4294967295 is the largest 32-bit one and would print as -1 if it were treated as signed.
    const Case cases[] = {
        {"{}", 0, 1},
        {"null", 7, 0},
        {R"({"appSetting": {"b_mode": "1"}})", 4294967295u, -5},
        {R"({"appSetting": {"b_mode": "3"}})", 123456, 9},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"k": {"ID": "1"}}})", 99, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        host().clear_calls();
        host().init_setting_result = c.host_result;
        dev.data_id_ = c.data_id;
        // None of the cases uses this value, so even the case with id 0 shows that the field was
        // written.
        dev.data_.data_id = 0xDEADBEEF;
        const Json::Value settings = json(c.settings);

        const Outcome o = init(settings);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(dev.data_.data_id, c.data_id);
        EXPECT_EQ(o.result, c.host_result);
        // The qualified name calls the base class directly, past any override, to learn what the
        // host itself answers. That is the second recorded call, hence the 2 below.
        EXPECT_EQ(o.result, dev.PMBusProtocol::InitSetting(settings));
        ASSERT_EQ(init_calls(), 2);
        EXPECT_EQ(calls()[0].device, &dev);
        const std::string line = "InitSetting " + std::to_string(c.data_id) + " b_mode_:";
        if (settings.isMember("appSetting")) {
            // rfind with position 0 tests whether the output starts with the line, leaving out
            // what follows it.
            EXPECT_EQ(o.out.rfind(line, 0), 0u) << o.out;
        }
    }
}

TEST_F(Settings, ModeIsReadAsAtoiReadsIt) {
    struct Case {
        Json::Value b_mode;
        int mode;
    };
    // Reading stops at the first character that does not belong to the number, so "3x" is 3 and
    // "x3" is 0. Numbers beyond int stop at its limits.
    const Case cases[] = {
        {"3", 3},
        {"3x", 3},
        {" 3", 3},
        {"\t+3", 3},
        {"", 0},
        {"abc", 0},
        {"x3", 0},
        {"-12", -12},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        // Not texts: the JSON library's text form is read.
        {3, 3},
        {3.9, 3},  // "3.8999999999999999"
        {true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b_mode.toStyledString());
        // None of the cases expects 1, so a mode left untouched would be noticed.
        dev.b_mode_ = 1;
        Json::Value settings;
        settings["appSetting"]["b_mode"] = c.b_mode;

        const Outcome o = init(settings);
        EXPECT_EQ(dev.b_mode_, c.mode);
        std::string trace = "InitSetting 4242 b_mode_:" + std::to_string(c.mode) + "\n";
        // Without a "thresholdSetting" the trace ends at "here 1", also in mode 3.
        if (c.mode == 3) trace += "here 1\n";
        EXPECT_EQ(o.out, trace);
    }
}

TEST_F(Settings, ModeKeepsItsValueWithoutAModeText) {
    const char* const shapes[] = {
        "{}",
        R"({"appSetting": null})",
        R"({"appSetting": "3"})",
        R"({"appSetting": ["3"]})",
        R"({"appSetting": {}})",
        R"({"appSetting": {"b_mode": null}})",
        R"({"appSetting": {"B_mode": "3"}})",
    };
    const char* const thresholds = R"({"k": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}})";
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        Json::Value settings = json(shape);
        settings["thresholdSetting"] = json(thresholds);

        // The mode from construction: "thresholdSetting" is not looked at.
        dev.b_mode_ = 1;
        // The second half of the previous round stored "k" in both maps, the levels merely by
        // being read, so they are emptied before checking that nothing is added.
        dev.alarm_info_.clear();
        dev.threshold_levels_.clear();
        Outcome o = init(settings);
        EXPECT_EQ(dev.b_mode_, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(dev.alarm_info_.empty());
        EXPECT_TRUE(dev.threshold_levels_.empty());

        // A mode 3 set by an earlier call lasts.
        dev.b_mode_ = 3;
        o = init(settings);
        EXPECT_EQ(dev.b_mode_, 3);
        // No "InitSetting" line appears because no mode was read in this call, yet the thresholds
        // are processed.
        EXPECT_EQ(o.out, "here 1\nhere 2\nhere k\nmobile:k:1;2;3; level:0 value:0\n");
        EXPECT_EQ(dev.alarm_info_, (TextMap{{"k", "1;2;3;"}}));
    }
}

TEST_F(Settings, ModeThreeFromAnEarlierCallReadsTheThresholds) {
    EXPECT_EQ(init(R"({"appSetting": {"b_mode": "3"}})").out,
              "InitSetting 4242 b_mode_:3\nhere 1\n");
    // There is no "appSetting" here, so the thresholds are read only because the device still
    // holds mode 3 from the call before.
    const Outcome o = init(R"({"thresholdSetting": {"k": {"SignalName": "n", "ID": "2"}}})");
    EXPECT_EQ(o.out,
              "here 1\nhere 2\nhere k\n"
              "4242 NMAlarmID is missing\n"
              "4242 SignalNumber is missing\n"
              "mobile:k:;2;; level:0 value:0\n");
    EXPECT_EQ(dev.alarm_info_, (TextMap{{"k", ";2;;"}}));
    EXPECT_EQ(dev.signal_names_, (TextMap{{"k", "n"}}));
    EXPECT_EQ(init_calls(), 2);
}

TEST_F(Settings, ThresholdSettingWithoutEntries) {
    struct Case {
        const char* settings;
        const char* trace;
    };
    // A null counts as absent and stops at "here 1". Other values reach "here 2" even when they
    // cannot have entries, such as 17 or "k".
    const Case cases[] = {
        {R"({"appSetting": {"b_mode": "3"}})", "here 1\n"},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": null})", "here 1\n"},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {}})", "here 1\nhere 2\n"},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": []})", "here 1\nhere 2\n"},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": "k"})", "here 1\nhere 2\n"},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": 17})", "here 1\nhere 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        host().clear_calls();
        const Outcome o = init(c.settings);
        EXPECT_EQ(o.out, std::string("InitSetting 4242 b_mode_:3\n") + c.trace);
        EXPECT_TRUE(dev.alarm_info_.empty());
        EXPECT_TRUE(dev.signal_names_.empty());
        EXPECT_EQ(init_calls(), 1);
    }
}

TEST_F(Settings, EntriesThatAreNotObjectsOnlyGetTheirHereLine) {
    dev.b_mode_ = 3;
    // Old values under "a" show that an entry which is not an object neither overwrites nor clears
    // what is stored under its key.
    dev.alarm_info_["a"] = "old;;;";
    dev.signal_names_["a"] = "old";
    const Outcome o = init(R"({"thresholdSetting": {
        "a": 5, "b": "text", "c": null, "d": [1, 2], "e": true,
        "f": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}}})");
    EXPECT_EQ(o.out,
              "here 1\nhere 2\nhere a\nhere b\nhere c\nhere d\nhere e\nhere f\n"
              "mobile:f:1;2;3; level:0 value:0\n");
    EXPECT_EQ(dev.alarm_info_, (TextMap{{"a", "old;;;"}, {"f", "1;2;3;"}}));
    EXPECT_EQ(dev.signal_names_, (TextMap{{"a", "old"}}));
    EXPECT_EQ(dev.threshold_levels_.size(), 1u);
    EXPECT_EQ(dev.threshold_values_.size(), 1u);
}

TEST_F(Settings, LaterCallsAddAndReplaceButNeverRemove) {
    dev.b_mode_ = 3;
    init(R"({"thresholdSetting": {
        "k": {"SignalName": "回风温度高", "NMAlarmID": "12008", "ID": "7", "SignalNumber": "3"},
        "other": {"SignalName": "o", "NMAlarmID": "1", "ID": "1", "SignalNumber": "1"}}})");
    // Set between the calls, so that the level in the second trace can be seen to come from the
    // map as it is at that moment.
    dev.threshold_levels_["k"] = 4;

    // SignalName absent or null: the name stays, the alarm information is replaced.
    const Outcome o = init(R"({"thresholdSetting": {
        "k": {"SignalName": null, "NMAlarmID": "12009"},
        "new": {"SignalName": "n"}}})");
    EXPECT_EQ(o.out,
              "here 1\nhere 2\nhere k\n"
              "4242 ID is missing\n"
              "4242 SignalNumber is missing\n"
              "mobile:k:12009;;; level:4 value:0\n"
              "here new\n"
              "4242 NMAlarmID is missing\n"
              "4242 ID is missing\n"
              "4242 SignalNumber is missing\n"
              "mobile:new:;;; level:0 value:0\n");
    EXPECT_EQ(dev.signal_names_, (TextMap{{"k", "回风温度高"}, {"new", "n"}, {"other", "o"}}));
    EXPECT_EQ(dev.alarm_info_, (TextMap{{"k", "12009;;;"}, {"new", ";;;"}, {"other", "1;1;1;"}}));
    EXPECT_EQ(dev.threshold_levels_.at("k"), 4);
}

TEST_F(Settings, ValuesTheJsonLibraryConvertsAreUsedAsConverted) {
    dev.b_mode_ = 3;
    const Outcome o = init(R"({"thresholdSetting": {
        "k": {"SignalName": 7, "NMAlarmID": 12008, "ID": true, "SignalNumber": -1.5}}})");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(dev.alarm_info_, (TextMap{{"k", "12008;true;-1.5;"}}));
    EXPECT_EQ(dev.signal_names_, (TextMap{{"k", "7"}}));
}

TEST_F(Settings, RefusedLookupsAndConversionsLeaveWithWhatWasStored) {
    struct Case {
        const char* settings;
        const char* trace;
        TextMap alarm_info;
        TextMap signal_names;
    };
    // In the two-level case "b" has its name stored before NMAlarmID fails to convert. The names
    // then hold "nb" while the alarm information has no "b", and "c" is not reached.
    const Case cases[] = {
        {"[1, 2]", "", {}, {}},
        {"5", "", {}, {}},
        {R"({"appSetting": {"b_mode": [3]}})", "", {}, {}},
        {R"({"appSetting": {"b_mode": {"v": "3"}}})", "", {}, {}},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": ["a"]})",
         "InitSetting 4242 b_mode_:3\nhere 1\nhere 2\nhere 0\n", {}, {}},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
              "a": {"SignalName": "na", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
              "b": {"SignalName": "nb", "NMAlarmID": {"x": {"y": {"z": [1]}}}},
              "c": {"SignalName": "nc", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}}})",
         "InitSetting 4242 b_mode_:3\nhere 1\nhere 2\n"
         "here a\nmobile:a:1;2;3; level:0 value:0\nhere b\n",
         {{"a", "1;2;3;"}},
         {{"a", "na"}, {"b", "nb"}}},
        {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"a": {"SignalName": ["x"]}}})",
         "InitSetting 4242 b_mode_:3\nhere 1\nhere 2\nhere a\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        host().clear_calls();
        // The device is shared by the cases, and a case that read mode 3 leaves it set, so the
        // state is put back here each time.
        dev.b_mode_ = 1;
        dev.alarm_info_.clear();
        dev.signal_names_.clear();
        dev.data_.data_id = 0;

        const Outcome o = init(c.settings);
        EXPECT_TRUE(o.json_error) << o.error;
        EXPECT_EQ(o.out, c.trace);
        EXPECT_EQ(dev.alarm_info_, c.alarm_info);
        EXPECT_EQ(dev.signal_names_, c.signal_names);
        // The id is stored before any lookup can fail, so it is there even when the settings are a
        // bare array.
        EXPECT_EQ(dev.data_.data_id, 4242u);
        // The host's InitSetting comes after the settings are read, so a refused setting means it
        // is not called at all.
        EXPECT_EQ(init_calls(), 0);
    }
}

TEST_F(Settings, HostExceptionLeavesAfterTheSettingsAreRead) {
    // The call is still recorded before it throws, hence one call below. The alarm information is
    // already stored by then.
    host().throw_next("InitSetting");
    const Outcome o = init(R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"k": {}}})");
    EXPECT_FALSE(o.json_error);
    EXPECT_EQ(o.error, "injected");
    EXPECT_EQ(init_calls(), 1);
    EXPECT_EQ(dev.alarm_info_, (TextMap{{"k", ";;;"}}));
}

TEST(SaturatingAtoi, MatchesAtoiWhereTheNumberFits) {
    // The byte 0xA0 is written as a literal of its own, because a following 3 would be read as
    // part of the hex escape. Both limits of int are in the list; beyond them atoi is undefined
    // and cannot serve as a reference.
    const char* const texts[] = {
        "0",   "42",     "-42",    "+42",  " \t\n\v\f\r17", "12abc",       "3x",
        "",    "abc",    "+",      "-",    "+-3",           "- 3",         "0x1A",
        "1e3", "\xA0" "3", "-0",  "007",  "2147483647",    "-2147483648", "00000000000000000000099",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(saturating_atoi(t), std::atoi(t));
    }
    // The text's length counts, as the end of a C string does for atoi.
    EXPECT_EQ(saturating_atoi(std::string_view("7\0" "9", 3)), 7);
    // Only the two characters in the view count, although a third digit follows in memory.
    EXPECT_EQ(saturating_atoi(std::string_view("123", 2)), 12);
}

TEST(SaturatingAtoi, SaturatesOutsideTheRangeOfInt) {
    struct Case {
        const char* text;
        int value;
    };
    // 4294967299 is 2^32 + 3 and would come out as 3 if it wrapped around, and -4294967296 would
    // become 0. Leading zeros do not count towards the size, so the last case is one below
    // INT_MIN.
    const Case cases[] = {
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"  +4294967299", INT_MAX},
        {"-4294967296", INT_MIN},
        {"99999999999999999999999999999999999999x5", INT_MAX},
        {"-000000000000000000000000000000002147483649", INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(saturating_atoi(c.text), c.value);
    }
}

}  // namespace
