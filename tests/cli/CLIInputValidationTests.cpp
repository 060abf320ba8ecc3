// The value checks every user-supplied text passes before it reaches the engine.

#include <gtest/gtest.h>

#include "BackupCLI/CLIError.h"
#include "BackupCLI/CLIInputValidation.h"
#include "BackupCLI/CommandHandlers.h"

namespace tvr::cli {
namespace {

namespace V = CLIInputValidation;

struct Case {
  std::string value;
  std::string code;  // empty: accepted
};

void expectOutcomes(const std::function<void(const std::string&)>& check, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.value);
    try {
      check(c.value);
      EXPECT_EQ(c.code, "") << "accepted";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.exitCode(), 2);
      EXPECT_EQ(error.category(), "validation");
      EXPECT_EQ(error.details(), (std::map<std::string, std::string>{{"option", "--opt"}}));
    }
  }
}

TEST(CLIInputValidationTest, FilesystemPaths) {
  expectOutcomes([](const std::string& v) { V::validateFilesystemPath(v, "--opt"); },
                 {{"/a/b", ""},
                  {"relative dir/file name.txt", ""},
                  {"caf\u00e9", ""},
                  {"", "empty_path"},
                  {"a\nb", "control_character_in_input"},
                  {std::string("a\0b", 3), "control_character_in_input"},
                  {"a\x7f", "control_character_in_input"},
                  // Format characters (Cf) are common in real names and accepted.
                  {"a\u00adb", ""},                                           // soft hyphen
                  {"a\u200eb", ""},                                           // left-to-right mark
                  {"Family \U0001F468\u200D\U0001F469\u200D\U0001F467", ""},  // joined emoji
                  {"a\u0085b", "control_character_in_input"}});               // next line (Cc)
}

TEST(CLIInputValidationTest, RepositoryRelativePaths) {
  expectOutcomes([](const std::string& v) { V::validateRepositoryRelativePath(v, "--opt"); },
                 {{"documents/report.pdf", ""},
                  {"a//b", ""},
                  {"a/b/", ""},
                  {"...", ""},
                  {".hidden/..x", ""},
                  {"", "empty_repository_path"},
                  {"/etc/passwd", "absolute_repository_path"},
                  {"/", "absolute_repository_path"},
                  {"/\t", "control_character_in_input"},
                  {".", "unsafe_repository_path"},
                  {"..", "unsafe_repository_path"},
                  {"./a", "unsafe_repository_path"},
                  {"a/../b", "unsafe_repository_path"},
                  {"a/.", "unsafe_repository_path"},
                  {"a/..", "unsafe_repository_path"}});
}

TEST(CLIInputValidationTest, EnvironmentVariableNamesAndNonEmptyValues) {
  expectOutcomes([](const std::string& v) { V::validateEnvironmentVariableName(v, "--opt"); },
                 {{"TVR_PASSWORD", ""},
                  {"", "invalid_environment_variable_name"},
                  {"A=B", "invalid_environment_variable_name"},
                  {"=", "invalid_environment_variable_name"},
                  {"A\tB", "control_character_in_input"}});
  expectOutcomes([](const std::string& v) { V::validateNonEmptyValue(v, "--opt"); },
                 {{" ", ""}, {"", "empty_option_value"}, {"a\rb", "control_character_in_input"}});
}

TEST(CLIInputValidationTest, Endpoints) {
  expectOutcomes([](const std::string& v) { EXPECT_EQ(V::validateEndpoint(v, "--opt"), v); },
                 {{"https://s3.example.com", ""},
                  {"http://127.0.0.1:9000", ""},
                  {"HTTPS://S3.Example.com/base/path?x=1#f", "invalid_endpoint"},  // a query would be dropped
                  {"https://s3.example.com/#f", "invalid_endpoint"},
                  {"http://[::1]:9000/", ""},
                  {"https://s3.example.com:", ""},
                  {"https://host%2Dname.example.com", ""},
                  {V::kExampleEndpoint, ""},
                  {"ftp://s3.example.com", "invalid_endpoint"},
                  {"s3.example.com", "invalid_endpoint"},
                  {"https:s3.example.com", "invalid_endpoint"},
                  {"https://", "invalid_endpoint"},
                  {"https:///bucket", "invalid_endpoint"},
                  {"https://:9000", "invalid_endpoint"},
                  {"https://s3.example.com:99999", "invalid_endpoint"},
                  {"https://s3.example.com:9a", "invalid_endpoint"},
                  {"https://s3 example.com", "invalid_endpoint"},
                  {"https://s3.example.com/a b", "invalid_endpoint"},
                  {"https://s3.example.com/%zz", "invalid_endpoint"},
                  {"https://[zz]", "invalid_endpoint"},
                  {"1https://x", "invalid_endpoint"},
                  {"", "invalid_endpoint"},
                  {"https://user@s3.example.com", "endpoint_credentials_not_allowed"},
                  {"https://user:secret@s3.example.com", "endpoint_credentials_not_allowed"},
                  {"https://:secret@s3.example.com", "endpoint_credentials_not_allowed"},
                  {"https://@s3.example.com", "endpoint_credentials_not_allowed"},
                  {"https://s3.example.com\t", "control_character_in_input"}});
}

TEST(CLIInputValidationTest, PlanIDs) {
  expectOutcomes([](const std::string& v) { V::validatePlanID(v, "--opt"); }, {{"personal-documents", ""},
                                                                               {"a_b.c:d|e", ""},
                                                                               {"Fam\u00edlia-\u65e5\u672c", ""},
                                                                               {"", "invalid_plan_id"},
                                                                               {"a/b", "invalid_plan_id"},
                                                                               {"a b", "invalid_plan_id"},
                                                                               {"a\n", "invalid_plan_id"}});
}

// The search query checks run after the password step; they are complete here.
TEST(CLIInputValidationTest, SearchQueryChecks) {
  struct QueryCase {
    std::string name;
    std::int64_t limit;
    std::string code;
  };
  const QueryCase cases[] = {
      {"report", 1, ""},
      {"  report  ", 25, ""},
      {"   ", 25, "empty_search_query"},
      {"\u00a0\n\u3000", 25, "empty_search_query"},
      {"", 25, "empty_search_query"},
      {"a\tb", 25, "control_character_in_input"},
      {"report", 0, "invalid_limit"},
      {"report", -5, "invalid_limit"},
      {" ", 0, "empty_search_query"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    try {
      validateSearchQuery(c.name, c.limit);
      EXPECT_EQ(c.code, "");
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code(), c.code);
      if (c.code == "invalid_limit") {
        EXPECT_EQ(error.message(), "--limit must be greater than 0");
        EXPECT_EQ(error.details().at("option"), "--limit");
      }
      if (c.code == "empty_search_query") {
        EXPECT_TRUE(error.details().empty());
      }
    }
  }
}

}  // namespace
}  // namespace tvr::cli
