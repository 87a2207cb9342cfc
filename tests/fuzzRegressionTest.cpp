// Replays each input the fuzz targets once broke through the same checks the
// targets make, so a fault they found stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../fuzz/activityInvariants.h"
#include "../fuzz/invariants.h"
#include "../fuzz/tokenInvariants.h"

namespace {

namespace fs = std::filesystem;

// The folder is found from this source file's own path, two levels up, so the sources must still
// be where they were compiled. A target without a folder gives an empty list and its test passes
// with nothing to replay. Subfolders are skipped.
std::vector<fs::path> savedInputs(const std::string& target) {
  fs::path folder =
      fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / target;
  std::vector<fs::path> inputs;
  if (!fs::is_directory(folder)) return inputs;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  return inputs;
}

std::string contentOf(const fs::path& path) {
  // Binary mode keeps each byte as saved, since a changed line ending could turn a failing input
  // into a harmless one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(FuzzRegression, TextFieldsInputsKeepEveryRule) {
  for (const fs::path& input : savedInputs("textFields")) {
    // Each check returns an empty string when every rule held and otherwise says what broke.
    // EXPECT lets the remaining inputs run after a failure.
    EXPECT_EQ(fuzzing::textFieldsFault(contentOf(input)), "") << input;
  }
}

TEST(FuzzRegression, ActivityRecordsInputsAndSeedsKeepEveryRule) {
  for (const fs::path& input : savedInputs("activityRecords")) {
    EXPECT_EQ(fuzzing::activityRecordsFault(contentOf(input)), "") << input;
  }
  fs::path seeds =
      fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / "activityRecords";
  // Unlike savedInputs(), this does not allow for a missing folder: the iterator throws, and the
  // test fails. The corpus has to be present.
  for (const fs::directory_entry& seed : fs::directory_iterator(seeds)) {
    EXPECT_EQ(fuzzing::activityRecordsFault(contentOf(seed.path())), "") << seed.path();
  }
}

TEST(FuzzRegression, DmEventsPageInputsKeepEveryRule) {
  for (const fs::path& input : savedInputs("dmEventsPage")) {
    EXPECT_EQ(fuzzing::dmEventsPageFault(contentOf(input)), "") << input;
  }
}

TEST(FuzzRegression, StreamRecordsInputsKeepEveryRule) {
  for (const fs::path& input : savedInputs("streamRecords")) {
    EXPECT_EQ(fuzzing::streamRecordsFault(contentOf(input)), "") << input;
  }
}

TEST(FuzzRegression, MatrixAnswersInputsKeepEveryRule) {
  for (const fs::path& input : savedInputs("matrixAnswers")) {
    EXPECT_EQ(fuzzing::matrixAnswersFault(contentOf(input)), "") << input;
  }
  // The seeds hold too.
  for (const char* seed : {"retryAfterDate", "sessionFile", "unknownPath", "mediaAnswers"}) {
    fs::path path =
        fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / "matrixAnswers" / seed;
    EXPECT_EQ(fuzzing::matrixAnswersFault(contentOf(path)), "") << path;
  }
}

TEST(FuzzRegression, XChatInputsKeepEveryRule) {
  for (const fs::path& input : savedInputs("xChatPages")) {
    EXPECT_EQ(fuzzing::xChatPagesFault(contentOf(input)), "") << input;
  }
  for (const fs::path& input : savedInputs("xChatHelperAnswer")) {
    EXPECT_EQ(fuzzing::xChatHelperAnswerFault(contentOf(input)), "") << input;
  }
  // The seeds hold every rule too.
  for (const char* target : {"xChatPages", "xChatHelperAnswer"}) {
    fs::path folder = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / target;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      std::string content = contentOf(entry.path());
      // Every seed goes through both checks, whichever folder it came from: a page is a malformed
      // helper answer and the other way round, and neither check may break on it.
      EXPECT_EQ(fuzzing::xChatPagesFault(content), "") << entry.path();
      EXPECT_EQ(fuzzing::xChatHelperAnswerFault(content), "") << entry.path();
    }
  }
}

TEST(FuzzRegression, OAuth2TokensInputsKeepEveryRule) {
  // Only saved regressions are replayed for this target, with no corpus seeds.
  for (const fs::path& input : savedInputs("oauth2Tokens")) {
    EXPECT_EQ(fuzzing::oauth2TokensFault(contentOf(input)), "") << input;
  }
}

}  // namespace
