#include "BlackList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_env.h"
#include "trace_recorder.h"

namespace {

using platform::RegistryRoot;

constexpr char kNetWarden[] = R"(SOFTWARE\Quillmoss\NetWarden)";
constexpr char kFernbox[] = R"(SOFTWARE\Fernbox\Shield)";

void CreateKey(RegistryRoot root, const std::string& path) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKeyExA(root, path.c_str(), platform::KEY_ALL_ACCESS, &key, nullptr),
            platform::ERROR_SUCCESS);
}

std::string Product(const std::string& nameAttribute, const std::string& keyText) {
  return "<Product" + nameAttribute + "><ProductKey>" + keyText + "</ProductKey></Product>\n";
}
std::string Named(const std::string& name, const std::string& keyText) {
  return Product(" name=\"" + name + "\"", keyText);
}
std::string List(const std::string& products, const char* encoding = "UTF-8") {
  return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n<BlackList>\n" + products +
         "</BlackList>\n";
}
std::string Lm(const char* path) { return std::string("HKEY_LOCAL_MACHINE\\") + path; }

// A list whose file is exactly size bytes: a comment pads it.
std::string ListOfSize(const std::string& products, size_t size) {
  std::string list = List(products);
  std::string padding = "<!--" + std::string(size - list.size() - 7, '-') + "-->";
  return list.substr(0, list.size() - 1) + padding + "\n";
}

// A list whose product's key text begins at offset bytes into the file: a comment comes first.
std::string ListWithKeyAt(const std::string& name, const std::string& keyText, size_t offset) {
  std::string head = "<BlackList>\n";
  std::string product = "<Product name=\"" + name + "\"><ProductKey>";
  std::string comment = "<!--" + std::string(offset - head.size() - product.size() - 8, 'x') + "-->\n";
  return head + comment + " " + product + keyText + "</ProductKey></Product>\n</BlackList>\n";
}

std::string Utf16File(const std::string& utf8) {
  std::u16string text = u"\uFEFF" + platform::Utf8ToUtf16(utf8);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

struct ListCase {
  const char* name;
  std::string file;
  bool found;
  std::u16string product;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class BlackListTest : public ::testing::TestWithParam<ListCase> {
 protected:
  void SetUp() override {
    // Installed: NetWarden under every root, Fernbox under HKEY_LOCAL_MACHINE.
    for (RegistryRoot root : {platform::HKEY_LOCAL_MACHINE, platform::HKEY_CURRENT_USER,
                              platform::HKEY_CLASSES_ROOT, platform::HKEY_USERS}) {
      CreateKey(root, kNetWarden);
    }
    CreateKey(platform::HKEY_LOCAL_MACHINE, kFernbox);
  }

  std::u16string WriteList(const std::string& bytes) {
    std::string path = env.Root() + "/BlackList.xml";
    velmora::test::WriteFile(path, bytes);
    return platform::Utf8ToUtf16(path);
  }

  velmora::test::ScopedTestEnvironment env;
};

TEST_P(BlackListTest, FindsTheFirstInstalledProduct) {
  const ListCase& c = GetParam();
  CBlackList list(WriteList(c.file));
  char16_t name[kBlackListNameChars];
  std::fill(std::begin(name), std::end(name), u'#');
  ASSERT_EQ(list.Check(name), c.found);
  if (c.found) {
    EXPECT_EQ(std::u16string(name), c.product);
  }
}

const std::string kMissing = Lm(R"(SOFTWARE\Nobody\Here)");

INSTANTIATE_TEST_SUITE_P(
    CBlackList, BlackListTest,
    ::testing::Values(
        ListCase{"EmptyList", List(""), false, u""},
        ListCase{"AllKeysAbsent", List(Named("A", kMissing) + Named("B", kMissing)), false, u""},
        ListCase{"FirstInstalledWins", List(Named("Absent", kMissing) + Named("Fernbox", Lm(kFernbox)) +
                                            Named("NetWarden", Lm(kNetWarden))),
                 true, u"Fernbox"},
        ListCase{"ClassesRoot", List(Named("R", std::string("HKEY_CLASSES_ROOT\\") + kNetWarden)), true, u"R"},
        ListCase{"CurrentUser", List(Named("R", std::string("HKEY_CURRENT_USER\\") + kNetWarden)), true, u"R"},
        ListCase{"Users", List(Named("R", std::string("HKEY_USERS\\") + kNetWarden)), true, u"R"},
        ListCase{"BlanksAroundTheKey", List(Named("A", " " + Lm(kNetWarden)) + Named("B", Lm(kNetWarden) + "\n")),
                 false, u""},
        ListCase{"RootInLowerCase", List(Named("A", std::string("hkey_local_machine\\") + kNetWarden)), false, u""},
        ListCase{"NoRootName", List(Named("A", kNetWarden)), false, u""},
        ListCase{"RootNameWithoutSeparator", List(Named("A", "HKEY_USERS")), false, u""},
        ListCase{"ShorterThanARootName", List(Named("A", "HKEY_LOCAL")), false, u""},
        ListCase{"TwoProductKeysSpoilEachOther",
                 List("<Product name=\"A\"><ProductKey>" + Lm(kNetWarden) + "</ProductKey><ProductKey>" +
                      Lm(kNetWarden) + "</ProductKey></Product>"),
                 false, u""},
        ListCase{"UnnamedProductTakesThePreviousName",
                 List(Named("Absent", kMissing) + Product("", Lm(kNetWarden))), true, u"Absent"},
        ListCase{"UnnamedProductWithoutAnyName", List(Product("", Lm(kNetWarden))), true, u""},
        ListCase{"NameFromUtf8", List(Named("Fj\xC3\xA4rden \xE2\x9C\x93", Lm(kNetWarden))), true, u"Fj\u00E4rden \u2713"},
        ListCase{"NameOf600CharactersIsCut", List(Named(std::string(600, 'n'), Lm(kNetWarden))), true,
                 std::u16string(511, u'n')},
        ListCase{"Exactly1024Bytes", ListOfSize(Named("Padded", Lm(kNetWarden)), 1024), true, u"Padded"},
        ListCase{"KeyAcrossChunks", ListWithKeyAt("Split", Lm(kNetWarden), 1010), true, u"Split"},
        ListCase{"Utf16File", Utf16File(List(Named("Wide \xE2\x9C\x93", Lm(kNetWarden)), "UTF-16")), true, u"Wide \u2713"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(CBlackListFailures, MissingFileAndMalformedXmlAreTracedAndFindNothing) {
  velmora::test::ScopedTestEnvironment env;
  velmora::test::TraceRecorder traces;
  char16_t name[kBlackListNameChars] = u"unchanged";
  std::string missing = env.Root() + "/none/BlackList.xml";
  EXPECT_FALSE(CBlackList(platform::Utf8ToUtf16(missing)).Check(name));
  EXPECT_FALSE(traces.Matching("[Check] open file " + missing + " failed. err = 2").empty());

  CreateKey(platform::HKEY_LOCAL_MACHINE, kNetWarden);
  std::string malformed = env.Root() + "/BlackList.xml";
  // The installed product comes after the fault, so nothing is found.
  velmora::test::WriteFile(malformed, "<BlackList>\n<Product name=\"A\">\n</BlackList>\n" + Named("B", Lm(kNetWarden)));
  EXPECT_FALSE(CBlackList(platform::Utf8ToUtf16(malformed)).Check(name));
  EXPECT_FALSE(traces.Matching("[Check] Parse error at line 3 u:mismatched tag").empty());
  EXPECT_EQ(std::u16string(name), u"unchanged");
}

TEST(CBlackListFailures, TheListBesideTheProgramIsNamedAndTraced) {
  velmora::test::ScopedTestEnvironment env;
  velmora::test::TraceRecorder traces;
  CBlackList list;
  EXPECT_EQ(list.ListPath(), platform::Utf8ToUtf16(VELMORA_TEST_BIN_DIR "/BlackList.xml"));
  EXPECT_FALSE(traces.Matching("[CBlackList] BlackListXML: " + platform::Utf16ToUtf8(list.ListPath())).empty());
}

}  // namespace
