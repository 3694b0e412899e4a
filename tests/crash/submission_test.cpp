/*
 * Checks crash-report submission. A report from the page is decoded from an object or a
 * twelve-element array, validated against length and value limits, serialized compactly and posted
 * over HTTPS to a fake intake, whose answer must be a strictly read receipt. The CrashSubmission
 * fixture writes a pending report with the same fingerprint and kind as the page's report. Each
 * test can then check that success discarded it and that every failure left its bytes unchanged.
 * options_for aims the submission at the fake intake with the test authority's certificates and a
 * deadline, while each IntakeScript decides the status line, body, silence, stall or in-flight
 * action.
 */
#include "crash/submission.h"

#include "connect_proxy.h"
#include "crash/pending_report.h"
#include "crash_test_support.h"
#include "fake_crash_intake.h"
#include "platform/os_error.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using kivo::crash::CrashSubmissionOptions;
using kivo::testing::failure_text;
using kivo::testing::FakeCrashIntake;
using kivo::testing::IntakeScript;
using kivo::testing::read_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every decoding failure is this prefix followed by a cause, and the decoding test compares the
// whole text exactly.
const std::string kBindingPrefix = "invalid args `report` for command `submit_crash_report`: ";
// 64 lower-case hex digits, the only fingerprint form validation accepts. Upper case, 63 or 65
// digits are refused.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json valid_report()
{
    // The description holds quotes and a line feed, so the body test also checks that
    // serialization escapes them.
    return json { { "reportVersion", 1 }, { "consentVersion", 1 }, { "appVersion", "1.2.1" },
        { "engineVersion", "0.9.0" }, { "platform", "windows" }, { "arch", "x86_64" }, { "kind", "renderer_exception" },
        { "occurredAt", "2024-05-01T10:00:00Z" }, { "fingerprint", kFingerprint },
        { "summary", "TypeError reached the Kivo renderer recovery boundary" },
        { "userDescription", "It froze while I \"typed\"\n" }, { "context", { "App", "Panel" } } };
}

// Takes the report by value and returns the changed copy, so calls nest to change several keys of
// one fresh report.
json with(json report, const std::string& key, json value)
{
    report[key] = std::move(value);
    return report;
}

// Repeats unit count times. A multi-byte UTF-8 unit makes the count measure code points rather
// than bytes: 48 copies of a two-byte unit are 96 bytes, yet they still pass the 48 limit.
std::string code_points(std::size_t count, std::string_view unit = "a")
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Content-Length comes from the argument, not from the bytes sent. Stall scripts use this to
// announce more body than ever arrives.
std::string answer_head(int status, std::string_view reason, std::size_t length)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

IntakeScript answering(int status, std::string body, std::string_view reason = "OK")
{
    IntakeScript script;
    script.head = answer_head(status, reason, body.size());
    script.body = std::move(body);
    return script;
}

// A well-formed receipt in object form, used both as intake answer and as the expected result.
const std::string kReceipt = R"({"reportId":"r-1","status":"received","occurrenceCount":3})";

TEST(CrashSubmissionValidation, RefusesWhatIsUnsupportedOrOversized)
{
    struct Case {
        std::string name;
        json report;
        bool valid;
    };
    // Length limits count code points: 48 for both versions, 40 for occurredAt, 500 for the
    // summary, 1200 for the description, and 12 context entries of at most 80 each. The app
    // version, occurredAt and summary must not be empty, but a single blank is accepted. Kind,
    // arch and platform come from fixed sets compared case-sensitively, and both version fields
    // must be 1.
    const std::vector<Case> cases = {
        { "the page's report", valid_report(), true },
        { "empty engine version and description",
            with(with(valid_report(), "engineVersion", ""), "userDescription", ""), true },
        { "empty app version", with(valid_report(), "appVersion", ""), false },
        { "empty occurredAt", with(valid_report(), "occurredAt", ""), false },
        { "empty summary", with(valid_report(), "summary", ""), false },
        { "a summary of one blank", with(valid_report(), "summary", " "), true },
        { "app version of 48", with(valid_report(), "appVersion", code_points(48)), true },
        { "app version of 49", with(valid_report(), "appVersion", code_points(49)), false },
        { "app version of 48 two-byte code points", with(valid_report(), "appVersion", code_points(48, "\xC3\xA9")),
            true },
        { "engine version of 49", with(valid_report(), "engineVersion", code_points(49)), false },
        { "occurredAt of 40", with(valid_report(), "occurredAt", code_points(40)), true },
        { "occurredAt of 41", with(valid_report(), "occurredAt", code_points(41)), false },
        { "summary of 500", with(valid_report(), "summary", code_points(500, "\xF0\x9F\x99\x82")), true },
        { "summary of 501", with(valid_report(), "summary", code_points(501)), false },
        { "description of 1200", with(valid_report(), "userDescription", code_points(1200)), true },
        { "description of 1201", with(valid_report(), "userDescription", code_points(1201)), false },
        { "12 context entries", with(valid_report(), "context", json(std::vector<std::string>(12, ""))), true },
        { "13 context entries", with(valid_report(), "context", json(std::vector<std::string>(13, "x"))), false },
        { "an empty context", with(valid_report(), "context", json::array()), true },
        { "a context entry of 80", with(valid_report(), "context", { code_points(80) }), true },
        { "a context entry of 81", with(valid_report(), "context", { "ok", code_points(81) }), false },
        { "upper-case fingerprint",
            with(valid_report(), "fingerprint", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
            false },
        { "63 digits", with(valid_report(), "fingerprint", kFingerprint.substr(1)), false },
        { "65 digits", with(valid_report(), "fingerprint", kFingerprint + "0"), false },
        { "renderer_unresponsive", with(valid_report(), "kind", "renderer_unresponsive"), true },
        { "unclean_exit", with(valid_report(), "kind", "unclean_exit"), true },
        { "a kind in another case", with(valid_report(), "kind", "Renderer_exception"), false },
        { "arch arm64", with(valid_report(), "arch", "arm64"), true },
        { "arch aarch64", with(valid_report(), "arch", "aarch64"), true },
        { "arch i686", with(valid_report(), "arch", "i686"), false },
        { "platform linux", with(valid_report(), "platform", "linux"), true },
        { "platform macos", with(valid_report(), "platform", "macos"), true },
        { "platform Windows", with(valid_report(), "platform", "Windows"), false },
        { "report version 2", with(valid_report(), "reportVersion", 2), false },
        { "consent version 0", with(valid_report(), "consentVersion", 0), false },
    };
    for (const auto& c : cases) {
        auto decoded = kivo::crash::decode_crash_submission_argument(c.report);
        // Every case must decode, so a refusal comes from validation alone. It is always the
        // single kSubmissionRefused text, which names no field.
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
        EXPECT_EQ(failure_text(kivo::crash::validate_crash_submission(*decoded)),
            c.valid ? "" : kivo::crash::kSubmissionRefused)
            << c.name;
    }
}

TEST(CrashSubmissionDecoding, ReadsTheObjectOrTheArrayOfTwelveAndNamesEveryFault)
{
    json array = json::array();
    // Pushes the values in the declared field order, which is the order the array form is read by
    // position.
    for (const char* key : { "reportVersion", "consentVersion", "appVersion", "engineVersion", "platform", "arch",
             "kind", "occurredAt", "fingerprint", "summary", "userDescription", "context" })
        array.push_back(valid_report()[key]);
    const auto from_object = kivo::crash::decode_crash_submission_argument(valid_report());
    const auto from_array = kivo::crash::decode_crash_submission_argument(array);
    ASSERT_TRUE(from_object.has_value() && from_array.has_value());
    // Both forms decode to equal submissions. The next check shows that unknown keys in the object
    // form are ignored.
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_EQ(
        kivo::crash::decode_crash_submission_argument(with(valid_report(), "extra", { 1, 2 })).value(), *from_object);

    json eleven = array;
    eleven.erase(eleven.end() - 1);
    json thirteen = array;
    thirteen.push_back("x");
    json without_two = valid_report();
    without_two.erase("summary");
    without_two.erase("appVersion");
    struct Case {
        std::string name;
        json report;
        std::string cause; // exact, or a part of it when it ends with "…"
    };
    // Eleven elements is too short for the twelve fields, and a thirteenth is refused as extra. Of
    // the two missing keys only appVersion is named, the one that comes first in field order.
    // Numbers for the version fields must be whole and within 0 to 255.
    const std::vector<Case> cases = {
        { "eleven elements", eleven, "invalid length 11, expected struct DesktopCrashSubmission with 12 elements" },
        { "thirteen elements", thirteen, "invalid length 13, expected fewer elements in array" },
        { "a text", "report", "invalid type: string \"report\", expected struct DesktopCrashSubmission" },
        { "a number", 5, "invalid type: integer `5`, expected struct DesktopCrashSubmission" },
        { "two keys missing", without_two, "missing field `appVersion`" },
        { "report version 256", with(valid_report(), "reportVersion", 256),
            "invalid value: integer `256`, expected u8" },
        { "report version 1.5", with(valid_report(), "reportVersion", 1.5),
            "invalid type: floating point `1.5`, expected u8" },
        { "consent version -1", with(valid_report(), "consentVersion", -1),
            "invalid value: integer `-1`, expected u8" },
        { "a null text", with(valid_report(), "summary", nullptr), "invalid type: null, expected a string" },
        { "a context of numbers", with(valid_report(), "context", { 1 }),
            "invalid type: integer `1`, expected a string" },
        { "a context that is a text", with(valid_report(), "context", "App"),
            "invalid type: string \"App\", expected a sequence" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_text(kivo::crash::decode_crash_submission_argument(c.report)), kBindingPrefix + c.cause)
            << c.name;
}

TEST(CrashSubmissionBody, IsCompactInDeclaredOrderWithTheValuesAsGiven)
{
    auto decoded = kivo::crash::decode_crash_submission_argument(with(valid_report(), "extra", "dropped"));
    ASSERT_TRUE(decoded.has_value());
    // The extra key is dropped, the keys follow the declared order, there is no whitespace, and
    // the quotes and line feed come out escaped.
    EXPECT_EQ(kivo::crash::serialize_desktop_crash_submission(*decoded).value(),
        R"({"reportVersion":1,"consentVersion":1,"appVersion":"1.2.1","engineVersion":"0.9.0",)"
        R"("platform":"windows","arch":"x86_64","kind":"renderer_exception","occurredAt":"2024-05-01T10:00:00Z",)"
        R"("fingerprint":")"
            + kFingerprint
            + R"(","summary":"TypeError reached the Kivo renderer recovery boundary",)"
              R"("userDescription":"It froze while I \"typed\"\n","context":["App","Panel"]})");
}

TEST(CrashReceipt, IsReadStrictly)
{
    struct Case {
        std::string body;
        bool valid;
    };
    // Accepted: surrounding whitespace, the array form, any key order, unknown keys, an empty id
    // and counts up to 4294967295. Refused: a missing count, a negative, too large or fractional
    // count, a duplicate key, a null id, trailing text, a leading byte-order mark, an empty body
    // and a bare string.
    const std::vector<Case> cases = {
        { kReceipt, true },
        { " \r\n\t" + kReceipt + " \n", true },
        { R"(["r-1","received",3])", true },
        { R"({"status":"received","occurrenceCount":4294967295,"reportId":"","extra":{"a":[1]}})", true },
        { R"(["r-1","received"])", false },
        { R"({"reportId":"r","status":"received"})", false },
        { R"({"reportId":"r","status":"received","occurrenceCount":-1})", false },
        { R"({"reportId":"r","status":"received","occurrenceCount":4294967296})", false },
        { R"({"reportId":"r","status":"received","occurrenceCount":2.5})", false },
        { R"({"reportId":"r","reportId":"s","status":"received","occurrenceCount":1})", false },
        { R"({"reportId":null,"status":"received","occurrenceCount":1})", false },
        { kReceipt + "x", false },
        { "\xEF\xBB\xBF" + kReceipt, false },
        { "", false },
        { "\"received\"", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivo::crash::deserialize_desktop_crash_receipt(c.body).has_value(), c.valid) << c.body;

    const auto receipt = kivo::crash::deserialize_desktop_crash_receipt(R"(["id",  "received", 7])").value();
    // An array-form receipt reserializes as an object with keys in declared order and no
    // whitespace.
    EXPECT_EQ(kivo::crash::serialize_desktop_crash_receipt(receipt),
        R"({"reportId":"id","status":"received","occurrenceCount":7})");
}

TEST(CrashIntake, IsTheHttpsPathOnTheHostOfTheBuildSetting)
{
    // The host comes from the build setting and the path is fixed. By default the deadline is 12 s
    // and no test certificates are set, so the system store decides trust.
    EXPECT_EQ(kivo::crash::crash_intake_host(), KIVO_TEST_CRASH_INTAKE_HOST);
    EXPECT_EQ(kivo::crash::crash_intake_url(kivo::crash::crash_intake_host()),
        "https://" KIVO_TEST_CRASH_INTAKE_HOST "/v1/desktop/crash-reports");
    EXPECT_EQ(CrashSubmissionOptions {}.host, KIVO_TEST_CRASH_INTAKE_HOST);
    EXPECT_EQ(CrashSubmissionOptions {}.deadline, std::chrono::seconds(12));
    EXPECT_FALSE(CrashSubmissionOptions {}.test_trusted_certificates.has_value());
}

// A submission against the fake intake, with a pending report that matches the page's report.
class CrashSubmission : public ::testing::Test {
protected:
    CrashSubmission()
    {
        // The pending report takes the page's fingerprint, so a successful submission counts it as
        // the submitted report and discards it.
        auto pending = kivo::testing::sample_draft();
        pending.fingerprint = kFingerprint;
        m_pending_bytes = kivo::testing::bytes_of(pending);
        m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", m_pending_bytes);
    }

    // Aims the submission at the fake intake and trusts only the test authority. Ten seconds is
    // the default deadline for scripts that answer promptly.
    [[nodiscard]] CrashSubmissionOptions options_for(
        const FakeCrashIntake& intake, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        CrashSubmissionOptions options;
        options.host = intake.host();
        options.deadline = deadline;
        options.test_trusted_certificates = m_certificates.authority_pem;
        return options;
    }

    kivo::Result<json> submit(const CrashSubmissionOptions& options, const json& report = valid_report())
    {
        return kivo::crash::submit_crash_report(m_app_data, report, options);
    }

    [[nodiscard]] bool pending_unchanged() const
    {
        // False both when the report was discarded and when its bytes differ from what the fixture
        // wrote.
        return fs::exists(m_report) && read_file(m_report) == m_pending_bytes;
    }

    kivo::testing::TempDir m_temp;
    fs::path m_app_data = m_temp / "config" / "com.orvetta.kivo";
    fs::path m_report = m_app_data / "crash-reports" / "pending-crash-report.json";
    std::string m_pending_bytes;
    kivo::testing::TestCertificates m_certificates = kivo::testing::make_test_certificates("Kivo test authority");
};

TEST_F(CrashSubmission, PostsTheExactRequestAndAnswersTheReceipt)
{
    FakeCrashIntake intake(m_certificates, answering(201, kReceipt, "Created"));
    const auto answered = submit(options_for(intake), with(valid_report(), "extra", "not sent"));
    ASSERT_EQ(failure_text(answered), "");
    EXPECT_EQ(*answered, json::parse(kReceipt));
    // A receipt means success, so the matching pending report is discarded.
    EXPECT_FALSE(fs::exists(m_report));

    ASSERT_EQ(intake.requests().size(), 1u);
    const std::string request = intake.requests().front();
    const auto head_end = request.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string body = request.substr(head_end + 4);
    // The body after the blank line is exactly the compact serialization of the report without its
    // extra key.
    EXPECT_EQ(body,
        kivo::crash::serialize_desktop_crash_submission(
            kivo::crash::decode_crash_submission_argument(valid_report()).value())
            .value());

    std::vector<std::string> lines;
    // Splits the head into lines at each CRLF. The last header ends where the blank line begins,
    // so at lands on head_end and the loop stops.
    for (std::size_t at = 0; at < head_end;) {
        const auto end = request.find("\r\n", at);
        lines.push_back(request.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "POST /v1/desktop/crash-reports HTTP/1.1");
    const std::vector<std::string> headers(lines.begin() + 1, lines.end());
    // These four headers must be present. The loop below rejects any other name, and Accept is
    // tolerated but not required.
    EXPECT_THAT(headers,
        ::testing::IsSupersetOf({ "Host: " + intake.host(), std::string("User-Agent: Kivo-Desktop/1.2.1"),
            std::string("Content-Type: application/json"), "Content-Length: " + std::to_string(body.size()) }));
    // Nothing else of ours: no key, no authentication, no "Expect: 100-continue".
    for (const auto& header : headers) {
        const std::string name = header.substr(0, header.find(':'));
        EXPECT_THAT((std::vector<std::string> { "Host", "User-Agent", "Accept", "Content-Type", "Content-Length" }),
            ::testing::Contains(name))
            << header;
    }
}

TEST_F(CrashSubmission, AnswersEachOutcomeOfTheIntakeWithItsText)
{
    // Long enough for a TLS handshake on a busy machine, short enough to keep the test quick.
    const auto short_deadline = std::chrono::milliseconds(1500);
    // Pads the receipt with spaces to exactly kCrashReceiptLimit bytes. Trailing whitespace is
    // allowed, so this is the largest body accepted.
    const std::string padded_receipt = kReceipt + std::string(kivo::crash::kCrashReceiptLimit - kReceipt.size(), ' ');
    IntakeScript silent;
    silent.silent = true;
    IntakeScript stalled_body;
    // Announces 200 bytes but sends only a fragment and then stalls. The deadline hits during the
    // body, which counts as an invalid receipt rather than an unreachable intake.
    stalled_body.head = answer_head(200, "OK", 200);
    stalled_body.body = R"({"reportId":)";
    stalled_body.stall_after = true;
    IntakeScript redirect;
    // The redirect target is never contacted. The 302 status itself is the reported outcome.
    redirect.head = "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n";

    struct Case {
        std::string name;
        IntakeScript script;
        std::string_view answer; // "" for the receipt
    };
    // A non-2xx status is reported by number even when a valid receipt follows, as in the 500
    // case. The report id is limited in bytes: 80 ASCII letters pass, while 27 three-byte units
    // make 81 bytes and fail.
    const std::vector<Case> cases = {
        { "200 with a receipt", answering(200, kReceipt), "" },
        { "a receipt of exactly 64 KiB", answering(200, padded_receipt), "" },
        { "an empty report id", answering(200, R"({"reportId":"","status":"received","occurrenceCount":0})"), "" },
        { "a report id of 80 letters",
            answering(200, R"({"reportId":")" + code_points(80) + R"(","status":"received","occurrenceCount":0})"),
            "" },
        { "204 without a body", answering(204, "", "No Content"), kivo::crash::kInvalidReceipt },
        { "404", answering(404, "not here", "Not Found"), "crash report intake returned HTTP 404" },
        { "500", answering(500, kReceipt, "Internal Server Error"), "crash report intake returned HTTP 500" },
        { "a redirect that is not followed", redirect, "crash report intake returned HTTP 302" },
        { "a status other than received", answering(200, R"({"reportId":"r","status":"Received","occurrenceCount":1})"),
            kivo::crash::kInvalidReceipt },
        { "a report id of 81 bytes",
            answering(200,
                R"({"reportId":")" + code_points(27, "\xE2\x82\xAC") + R"(","status":"received","occurrenceCount":1})"),
            kivo::crash::kInvalidReceipt },
        { "a receipt followed by text", answering(200, kReceipt + " x"), kivo::crash::kInvalidReceipt },
        { "a body past 64 KiB", answering(200, padded_receipt + " "), kivo::crash::kInvalidReceipt },
        { "no status before the deadline", silent, kivo::crash::kIntakeUnreachable },
        { "the deadline while the body is read", stalled_body, kivo::crash::kInvalidReceipt },
    };
    for (const auto& c : cases) {
        // Rewritten on every pass because successful cases discard it.
        m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", m_pending_bytes);
        FakeCrashIntake intake(m_certificates, c.script);
        // Only scripts that never finish wait for the deadline, so just those get the 1.5 s one.
        const bool waits_for_the_deadline = c.script.silent || c.script.stall_after;
        const auto answered
            = submit(options_for(intake, waits_for_the_deadline ? short_deadline : std::chrono::milliseconds(10000)));
        EXPECT_EQ(failure_text(answered), c.answer) << c.name;
        // Exactly one connection per case: no outcome leads to a retry or a followed redirect.
        EXPECT_EQ(intake.connections(), 1) << c.name;
        if (!c.answer.empty())
            EXPECT_TRUE(pending_unchanged()) << c.name;
        else
            EXPECT_FALSE(fs::exists(m_report)) << c.name;
    }
}

TEST_F(CrashSubmission, StopsAtTheStatusOfARefusalWithoutWaitingForItsBody)
{
    // The body is announced and never sent: a client that read it would wait for the deadline.
    IntakeScript refusal;
    // Announces a 100000-byte body and stalls after the head.
    refusal.head = answer_head(404, "Not Found", 100000);
    refusal.stall_after = true;
    FakeCrashIntake intake(m_certificates, refusal);
    const auto deadline = std::chrono::seconds(30);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_text(submit(options_for(intake, deadline))), "crash report intake returned HTTP 404");
    // Finishing well inside a third of the 30 s deadline shows the client stopped at the status
    // line instead of reading the body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, deadline / 3);
    EXPECT_TRUE(pending_unchanged());
}

TEST_F(CrashSubmission, ReachesNoIntakeItDoesNotTrustOrThatIsNotThere)
{
    FakeCrashIntake intake(m_certificates, answering(200, kReceipt));

    CrashSubmissionOptions other_authority = options_for(intake);
    // A certificate from an unrelated authority fails the TLS handshake, which reads as
    // unreachable.
    other_authority.test_trusted_certificates
        = kivo::testing::make_test_certificates("Another authority").authority_pem;
    EXPECT_EQ(failure_text(submit(other_authority)), kivo::crash::kIntakeUnreachable);

    // The product's own trust: the system store, which knows nothing of the test's authority.
    CrashSubmissionOptions system_store = options_for(intake);
    system_store.test_trusted_certificates.reset();
    EXPECT_EQ(failure_text(submit(system_store)), kivo::crash::kIntakeUnreachable);
    // Both refused handshakes reached the intake, yet neither got as far as sending a request.
    EXPECT_EQ(intake.connections(), 2);
    EXPECT_TRUE(intake.requests().empty());

    CrashSubmissionOptions closed = options_for(intake);
    // A closed loopback port also reads as unreachable, and across all three failures the pending
    // report stays.
    closed.host = "127.0.0.1:" + std::to_string(kivo::testing::closed_loopback_port());
    EXPECT_EQ(failure_text(submit(closed)), kivo::crash::kIntakeUnreachable);
    EXPECT_TRUE(pending_unchanged());
}

// Users who reach the internet only through a proxy can submit: the environment's https_proxy
// and no_proxy apply as libcurl reads them.
TEST_F(CrashSubmission, GoesThroughTheProxyTheEnvironmentNamesUnlessNoProxyExemptsTheIntake)
{
    kivo::testing::ConnectProxy proxy;
    {
        FakeCrashIntake intake(m_certificates, answering(200, kReceipt));
        ::setenv("https_proxy", proxy.url().c_str(), 1);
        const auto answered = submit(options_for(intake));
        ::unsetenv("https_proxy");
        EXPECT_EQ(failure_text(answered), "");
        EXPECT_EQ(intake.requests().size(), 1u);
        // The proxy opened exactly one tunnel, and it went to the intake's host.
        EXPECT_EQ(proxy.tunnels(), std::vector<std::string> { intake.host() });
    }
    {
        // The first submission discarded the pending report, so it is written again.
        m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", m_pending_bytes);
        FakeCrashIntake intake(m_certificates, answering(200, kReceipt));
        ::setenv("https_proxy", proxy.url().c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        const auto answered = submit(options_for(intake));
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
        EXPECT_EQ(failure_text(answered), "");
        EXPECT_EQ(intake.requests().size(), 1u);
        // The tunnel count is still the 1 from the first block: with no_proxy covering loopback,
        // this request went direct.
        EXPECT_EQ(proxy.tunnels().size(), 1u);
    }
}

TEST_F(CrashSubmission, MakesNoConnectionForAReportItRefuses)
{
    FakeCrashIntake intake(m_certificates, answering(200, kReceipt));
    // Version 2 decodes but fails validation, while 256 and a two-element array fail decoding.
    // Either way the call returns before connecting.
    EXPECT_EQ(failure_text(submit(options_for(intake), with(valid_report(), "reportVersion", 2))),
        kivo::crash::kSubmissionRefused);
    EXPECT_THAT(failure_text(submit(options_for(intake), with(valid_report(), "reportVersion", 256))),
        StartsWith(kBindingPrefix));
    EXPECT_THAT(failure_text(submit(options_for(intake), json::array({ 1, 2 }))), StartsWith(kBindingPrefix));
    EXPECT_EQ(intake.connections(), 0);
    EXPECT_TRUE(pending_unchanged());
}

TEST_F(CrashSubmission, KeepsAReportThatIsNotTheOneSubmitted)
{
    // A renderer failure recorded while the request is in flight is a different report: it stays.
    IntakeScript in_flight = answering(200, kReceipt);
    auto newer = kivo::testing::sample_draft("a newer failure");
    newer.fingerprint = std::string(64, 'e');
    const std::string newer_bytes = kivo::testing::bytes_of(newer);
    // Runs when the intake receives the request, so the newer report replaces the matching one
    // before the discard decision is made.
    in_flight.on_request = [&](const std::string&) {
        ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, newer)), "");
    };
    FakeCrashIntake intake(m_certificates, in_flight);
    EXPECT_EQ(failure_text(submit(options_for(intake))), "");
    // The submission still succeeds, and the newer bytes are kept because they no longer match the
    // submitted report.
    EXPECT_EQ(read_file(m_report), newer_bytes);

    // Same fingerprint, other kind: not the submitted report either.
    auto other_kind = kivo::testing::sample_draft();
    other_kind.fingerprint = kFingerprint;
    other_kind.kind = "unclean_exit";
    // Matching needs more than the fingerprint: a report with the same fingerprint and another
    // kind survives a successful submission.
    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, other_kind)), "");
    EXPECT_EQ(failure_text(submit(options_for(intake))), "");
    EXPECT_TRUE(fs::exists(m_report));

    fs::remove(m_report);
    // With no pending report at all, success still returns the receipt.
    const auto without_report = submit(options_for(intake));
    ASSERT_EQ(failure_text(without_report), "");
    EXPECT_EQ(*without_report, json::parse(kReceipt));
}

TEST_F(CrashSubmission, AnswersAFailedDiscardInsteadOfTheReceipt)
{
    FakeCrashIntake intake(m_certificates, answering(200, kReceipt));
    CrashSubmissionOptions options = options_for(intake);
    // The report was found to be the submitted one; now a folder stands at its name, which unlink
    // cannot remove.
    options.before_removal = [&] {
        fs::remove(m_report);
        fs::create_directory(m_report);
    };
    // The discard failure replaces the receipt even though the intake accepted the report. It
    // carries the system's EISDIR text under the "discard pending crash report: " prefix.
    EXPECT_EQ(failure_text(submit(options)), "discard pending crash report: " + kivo::platform::os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(m_report));
}

} // namespace
