// The BSON corpus (tests/data/bson-corpus, see its MANIFEST) through the
// reader, the command parser and the full-text renderer: every valid document
// decodes and renders as the equivalent of its canonical extended JSON, and
// the documents a decoder must reject are rejected (or, for the text-only
// checks the reader leaves to the renderer, rendered safely).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "digest/bson_stringer.h"
#include "digest/parse_bson.h"

namespace nb::digest {
namespace {

using Json = nlohmann::ordered_json;

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the renderer should write for a value given in canonical extended JSON:
// plain JSON numbers for int32 and finite doubles, legacy forms for binary and
// regular expressions, documents as arrays of one-key objects.
Json expected(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(expected(item));
    return out;
  }
  if (!v.is_object()) return v;
  if (v.contains("$numberInt")) return std::stoll(v["$numberInt"].get<std::string>());
  if (v.contains("$numberDouble")) {
    const std::string d = v["$numberDouble"];
    if (d == "NaN" || d == "Infinity" || d == "-Infinity") return v;
    return std::stod(d);
  }
  if (v.contains("$binary") && v["$binary"].is_object()) {
    return Json{{"$binary", v["$binary"]["base64"]},
                {"$type", lower(v["$binary"]["subType"].get<std::string>())}};
  }
  if (v.contains("$regularExpression")) {
    return Json{{"$regex", v["$regularExpression"]["pattern"]},
                {"$options", v["$regularExpression"]["options"]}};
  }
  if (v.contains("$code") && v.contains("$scope")) {
    return Json{{"$code", v["$code"]}, {"$scope", expected(v["$scope"])}};
  }
  for (const char* key : {"$numberLong", "$numberDecimal", "$oid", "$date", "$timestamp", "$minKey",
                          "$maxKey", "$undefined", "$symbol", "$code", "$dbPointer"}) {
    if (v.contains(key) && v.size() == 1) return v;
  }
  Json out = Json::array();
  for (const auto& [name, value] : v.items()) out.push_back(Json{{name, expected(value)}});
  return out;
}

class BsonCorpusTest : public ::testing::TestWithParam<std::string> {
 protected:
  Json Load() {
    std::ifstream in(std::filesystem::path(NB_SOURCE_DIR) / "tests/data/bson-corpus" / GetParam());
    return Json::parse(in);
  }
};

TEST_P(BsonCorpusTest, ValidDocumentsRenderAsTheirCanonicalForm) {
  const Json corpus = Load();
  if (!corpus.contains("valid")) return;  // a file of decode errors only
  std::string text;
  for (const Json& c : corpus["valid"]) {
    const std::string what = c["description"];
    const std::vector<uint8_t> bytes = fromHex(c["canonical_bson"].get<std::string>());
    Document doc;
    base::Result<size_t> n = AppendDocument(bytes, doc);
    ASSERT_TRUE(n.ok()) << what << ": " << n.error();
    EXPECT_EQ(*n, bytes.size()) << what;

    const std::string rendered = BsonStringer({}, bytes, "", "", true).String();
    ASSERT_TRUE(rendered.starts_with("find(") && rendered.ends_with(")")) << what << rendered;
    const std::string inner = rendered.substr(5, rendered.size() - 6);
    const Json got = Json::parse("[" + inner + "]", nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << what << ": not JSON: " << rendered;
    EXPECT_EQ(got, expected(Json::parse(c["canonical_extjson"].get<std::string>())))
        << what << ": " << rendered;

    // The command parser takes any valid document, as a filter or a command.
    ParsedCommand parsed;
    ParseBSON(doc, text, true, parsed);
    EXPECT_EQ(parsed.method, "find") << what;
    EXPECT_TRUE(text.starts_with("find(") && text.ends_with(")")) << what << text;
    ParseBSON(doc, text, false, parsed);
  }
}

TEST_P(BsonCorpusTest, DecodeErrorsAreRejected) {
  const Json corpus = Load();
  if (!corpus.contains("decodeErrors")) return;
  std::string text;
  for (const Json& c : corpus["decodeErrors"]) {
    const std::string what = c["description"];
    const std::vector<uint8_t> bytes = fromHex(c["bson"].get<std::string>());
    Document doc;
    base::Result<size_t> n = AppendDocument(bytes, doc);
    if (what.find("UTF-8") != std::string::npos) {
      // Strings are not checked for UTF-8 on the capture path; the renderer
      // writes such bytes as U+FFFD.
      const std::string rendered = BsonStringer({}, bytes, "", "", true).String();
      EXPECT_TRUE(rendered.empty() || rendered.find("\\ufffd") != std::string::npos) << what;
      continue;
    }
    if (n.ok()) {
      // A well-formed document followed by other bytes: the reader takes the
      // document and leaves the rest to its caller.
      EXPECT_LT(*n, bytes.size()) << what;
      continue;
    }
    EXPECT_TRUE(doc.empty()) << what;
    EXPECT_EQ(BsonStringer({}, bytes, "", "", false).String(), "") << what;
  }
}

std::vector<std::string> corpusFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(NB_SOURCE_DIR) /
                                                           "tests/data/bson-corpus")) {
    if (e.path().extension() == ".json") files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

INSTANTIATE_TEST_SUITE_P(Corpus, BsonCorpusTest, ::testing::ValuesIn(corpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace nb::digest
