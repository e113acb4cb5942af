// The configuration's "fields" and "site", and --fields files: what is
// taken, and each mistake named by its member in one line.
#include "host/options/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace tool;

// Feeds JSON texts to the two configuration readers through a real temporary file and checks what
// they return or the ConfigError they throw. Each test writes a text, passes the returned path
// straight to a reader and compares the result. The texts of a test share one path, so a text must
// be read before the next one replaces it. The destructor removes the file after each test,
// whether it passed or failed.
class FieldsFile : public ::testing::Test {
protected:
    ~FieldsFile() override { std::remove(path_.c_str()); }
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before a reader opens it. Opening also truncates, so nothing of a longer earlier text
    // remains.
    const std::string& write(const std::string& text) {
        std::ofstream(path_) << text;
        return path_;
    }
    // The process id keeps test processes running side by side from overwriting each other's file.
    const std::string path_ =
        ::testing::TempDir() + "glacio_fields_" + std::to_string(getpid()) + ".json";
};

TEST_F(FieldsFile, ConfigurationGivesSiteAndFields) {
    ConfigExtras extras;
    read_run_config(write(R"({"lines": [{"units": [{"address": 1}]}], "site": "north plant",
        "fields": {"analog_42[0]": {"name": "return air", "unit": "°C"},
                   "analog_47[5]": {"unit": "bar", "scale": 0.1}}})"),
                    &extras);
    EXPECT_EQ(extras.site, "north plant");
    ASSERT_EQ(extras.fields.size(), 2u);
    EXPECT_EQ(extras.fields.at("analog_42[0]").name, "return air");
    EXPECT_EQ(extras.fields.at("analog_42[0]").unit, "°C");
    EXPECT_EQ(extras.fields.at("analog_42[0]").scale, 1.0);
    EXPECT_EQ(extras.fields.at("analog_47[5]").name, "");
    EXPECT_EQ(extras.fields.at("analog_47[5]").scale, 0.1);

    // A fresh object, so that the values checked below cannot be left over from the first read.
    ConfigExtras none;
    read_run_config(write(R"({"lines": [{"units": [{"address": 1}]}]})"), &none);
    EXPECT_TRUE(none.fields.empty());
    EXPECT_EQ(none.site, "");
}

TEST_F(FieldsFile, AFieldsFileOrARunConfiguration) {
    EXPECT_EQ(read_fields_file(write(R"({"analog_42[1]": {"name": "supply air"}})")).at("analog_42[1]").name,
              "supply air");
    EXPECT_EQ(read_fields_file(write(R"({"lines": [], "fields": {"analog_42[2]": {"unit": "%"}}})"))
                  .at("analog_42[2]")
                  .unit,
              "%");
}

TEST_F(FieldsFile, MistakesAreNamed) {
    const struct {
        const char* fields;
        const char* said;
    } cases[] = {
        {R"({"analog_42[3]": {"name": "x"}})", "fields.analog_42[3]: not a reading (analog_42[0] to analog_47[5])"},
        {R"({"byte_43[0]": {"name": "x"}})", "fields.byte_43[0]: not a reading"},
        {R"({"analog_42[0]": "return air"})", "fields.analog_42[0]: expected an object"},
        {R"({"analog_42[0]": {"label": "x"}})", "fields.analog_42[0].label: unknown member"},
        {R"({"analog_42[0]": {"name": ""}})", "fields.analog_42[0].name: expected a non-empty text"},
        {R"({"analog_42[0]": {"name": "a\nb"}})", "fields.analog_42[0].name: a control character"},
        {R"({"analog_42[0]": {"unit": "12345678901234567"}})", "fields.analog_42[0].unit: longer than 16"},
        {R"({"analog_42[0]": {"scale": 0}})", "fields.analog_42[0].scale: expected a number other than 0"},
        {R"({"analog_42[0]": {"scale": "2"}})", "fields.analog_42[0].scale: expected a number"},
        {R"([1])", "fields: expected an object"},
    };
    // Each faulty value is set into an otherwise complete configuration, so the error can come
    // from "fields" alone. The unit of 17 characters is one past the limit of 16.
    for (const auto& c : cases) {
        const std::string& path =
            write(std::string(R"({"lines": [{"units": [{"address": 1}]}], "fields": )") + c.fields + "}");
        try {
            read_run_config(path);
            ADD_FAILURE() << c.fields << " was taken";
        } catch (const ConfigError& e) {
            // The text is searched for within the message, so an expectation may stop early, as
            // "not a reading" does for byte_43[0].
            EXPECT_NE(std::string(e.what()).find(path + ": " + c.said), std::string::npos)
                << c.fields << ": " << e.what();
        }
    }
    try {
        read_run_config(write(R"({"lines": [{"units": [{"address": 1}]}], "site": 5})"));
        ADD_FAILURE() << "a site that is a number was taken";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(": site: expected a non-empty text"), std::string::npos);
    }
}

}  // namespace
