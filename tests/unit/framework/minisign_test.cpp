// Minisign checks against keys and signatures made by the minisign tool itself: what verifies,
// the text of every refusal, and agreement with `minisign -VH` wherever its rule is ours.
#include "framework/minisign.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
namespace ms = fw::minisign;

using testprog::base64;
using testprog::quote;
using testprog::run;
using testprog::slurp;
using testprog::unbase64;
using testprog::write_bytes;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Flips one byte of a Base64 line's decoded bytes.
std::string flip_in_line(const std::string& line, std::size_t index) {
  std::string raw = unbase64(line);
  raw[index] = static_cast<char>(raw[index] ^ 0x01);
  return base64(raw);
}

std::string random_body(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string body(size, '\0');
  for (auto& c : body) c = static_cast<char>(gen());
  return body;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvo-minisign-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    for (const char* name : {"main", "other"})
      run("minisign -G -W -p " + quote((*dir_ / (std::string(name) + ".pub")).string()) + " -s " +
          quote((*dir_ / (std::string(name) + ".key")).string()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(run("minisign -v"), 0) << "the minisign tool is missing (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(key_path("main"))) << "minisign -G did not make a key";
  }

  static fs::path key_path(const std::string& name) { return *dir_ / (name + ".pub"); }
  static std::string key_text(const std::string& name) { return slurp(key_path(name)); }
  // The key id as minisign names it in the key's own comment.
  static std::string key_id_of(const std::string& name) {
    std::string comment = lines_of(key_text(name))[0];
    return comment.substr(comment.rfind(' ') + 1);
  }

  // The signature file minisign writes for the body, with this trusted comment.
  std::string sign(const std::string& body, const std::string& trusted, const std::string& key = "main",
                   bool legacy = false) {
    const fs::path file = *dir_ / ("body-" + std::to_string(counter_++));
    write_bytes(file, body);
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote((*dir_ / (key + ".key")).string()) +
                  " -m " + quote(file.string()) + " -t " + quote(trusted)),
              0);
    return slurp(file.string() + ".minisig");
  }

  static fw::Result<void> ours(const std::string& key_file, const std::string& signature_file, const std::string& body,
                               std::optional<std::string_view> version) {
    return ms::verify_base64(base64(key_file), base64(signature_file), bytes_of(body), version);
  }

  // What `minisign -VH` (prehashed signatures only, our rule) says of the same files.
  bool theirs(const std::string& key, const std::string& signature_file, const std::string& body) {
    const fs::path file = *dir_ / ("check-" + std::to_string(counter_++));
    write_bytes(file, body);
    write_bytes(file.string() + ".minisig", signature_file);
    return run("minisign -VH -p " + quote(key_path(key).string()) + " -m " + quote(file.string())) == 0;
  }

  static inline fs::path* dir_ = nullptr;
  static inline int counter_ = 0;
};

const std::string kTrusted = "timestamp:1700000000\tfile:kelvo-installer\tversion:0.5.0";

TEST_F(Minisign, BodiesOfAnySizeVerify) {
  for (std::size_t size : {0u, 1u, 3u << 20}) {
    const std::string body = random_body(size, static_cast<unsigned>(size));
    const std::string sig = sign(body, kTrusted);
    EXPECT_TRUE(ours(key_text("main"), sig, body, "0.5.0")) << size << " bytes: " << ours(key_text("main"), sig, body, "0.5.0").error();
    EXPECT_TRUE(theirs("main", sig, body)) << size;
  }
  // CRLF line ends, as a signature file edited elsewhere may have; minisign takes them too.
  const std::string body = "installer";
  std::string crlf;
  for (const auto& line : lines_of(sign(body, kTrusted))) crlf += line + "\r\n";
  EXPECT_TRUE(ours(key_text("main"), crlf, body, "0.5.0"));
  EXPECT_TRUE(theirs("main", crlf, body));
  // Nothing after the fourth line is signed, so minisign reads past it; so do we.
  const std::string trailing = sign(body, kTrusted) + "more text\n";
  EXPECT_TRUE(ours(key_text("main"), trailing, body, "0.5.0"));
  EXPECT_TRUE(theirs("main", trailing, body));
}

TEST_F(Minisign, FaultsGiveTheirTexts) {
  const std::string body = random_body(70000, 7);
  const std::string good = sign(body, kTrusted);
  const auto lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  auto with_line = [&](std::size_t index, const std::string& line) {
    auto copy = lines;
    copy[index] = line;
    return join(copy);
  };
  std::string flipped_body = body;
  flipped_body[12345] ^= 0x20;
  std::string unknown_tag = unbase64(lines[1]);
  unknown_tag[1] = 'X';
  std::string short_line = unbase64(lines[1]).substr(0, 73);

  struct Case {
    const char* name;
    std::string signature;
    std::string body;
    std::string expected;
  } cases[] = {
      {"flipped body byte", good, flipped_body, std::string(ms::kInvalid)},
      {"truncated body", good, body.substr(0, body.size() - 1), std::string(ms::kInvalid)},
      {"body with a byte more", good, body + "x", std::string(ms::kInvalid)},
      {"flipped signature byte", with_line(1, flip_in_line(lines[1], 40)), body, std::string(ms::kInvalid)},
      {"flipped global signature byte", with_line(3, flip_in_line(lines[3], 5)), body, std::string(ms::kInvalid)},
      {"changed trusted comment", with_line(2, "trusted comment: timestamp:1700000001\tfile:kelvo-installer\tversion:0.5.0"),
       body, std::string(ms::kInvalid)},
      {"trusted comment claiming another version", with_line(2, "trusted comment: timestamp:1700000000\tfile:kelvo-installer\tversion:0.6.0"),
       body, std::string(ms::kInvalid)},
      {"signed by another key", sign(body, kTrusted, "other"), body,
       "The update was signed with another key (key id " + key_id_of("other") + ")."},
      {"legacy signature", sign(body, kTrusted, "main", true), body, std::string(ms::kUnsupported)},
      {"unknown tag", with_line(1, base64(unknown_tag)), body, std::string(ms::kUnsupported)},
      {"signature file cut short", good.substr(0, good.size() / 2), body, std::string(ms::kUnreadable)},
      {"two lines only", join({lines[0], lines[1]}), body, std::string(ms::kUnreadable)},
      {"signature line one byte short", with_line(1, base64(short_line)), body, std::string(ms::kUnreadable)},
      {"signature line not Base64", with_line(1, "RUR!" + lines[1].substr(4)), body, std::string(ms::kUnreadable)},
      {"no untrusted comment", with_line(0, "comment: signature"), body, std::string(ms::kUnreadable)},
      {"no trusted comment prefix", with_line(2, "timestamp:1700000000\tversion:0.5.0"), body, std::string(ms::kUnreadable)},
      {"empty file", "", body, std::string(ms::kUnreadable)},
  };
  for (const auto& c : cases) {
    auto result = ours(key_text("main"), c.signature, c.body, "0.5.0");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_FALSE(theirs("main", c.signature, c.body)) << c.name << ": minisign -VH accepted it";
  }
  // Without the version rule the same faults stay faults.
  EXPECT_EQ(ours(key_text("main"), good, flipped_body, std::nullopt).error(), ms::kInvalid);
}

TEST_F(Minisign, VersionFieldMustMatchByteForByte) {
  const std::string body = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string trusted;
    std::optional<std::string> expected;  // none: verifies
  } cases[] = {
      {"timestamp:1\tfile:x\tversion:0.5.0", std::nullopt},
      {"version:0.5.0", std::nullopt},
      {"version:0.5.0\tfile:x", std::nullopt},
      {"timestamp:1\tversion:0.5.0\tversion:0.6.0", std::nullopt},
      {"timestamp:1\tversion:0.4.9", ms::wrong_version_text("0.4.9", "0.5.0")},
      {"timestamp:1\tversion:0.5.0-rc.1", ms::wrong_version_text("0.5.0-rc.1", "0.5.0")},
      {"timestamp:1\tversion: 0.5.0", ms::wrong_version_text(" 0.5.0", "0.5.0")},
      {"timestamp:1\tversion:", ms::wrong_version_text("", "0.5.0")},
      {"timestamp:1\tfile:x", std::string(ms::kNoVersion)},
      {"timestamp:1 version:0.5.0", std::string(ms::kNoVersion)},
      {"timestamp:1\tVersion:0.5.0", std::string(ms::kNoVersion)},
      {"timestamp:1\tmyversion:0.5.0", std::string(ms::kNoVersion)},
  };
  for (const auto& c : cases) {
    const std::string sig = sign(body, c.trusted);
    auto result = ours(key_text("main"), sig, body, "0.5.0");
    if (c.expected) {
      ASSERT_FALSE(result) << c.trusted;
      EXPECT_EQ(result.error(), *c.expected) << c.trusted;
    } else {
      EXPECT_TRUE(result) << c.trusted << ": " << result.error();
    }
    // The version is not minisign's rule: without it, every one of these verifies.
    EXPECT_TRUE(ours(key_text("main"), sig, body, std::nullopt)) << c.trusted;
    EXPECT_TRUE(theirs("main", sig, body)) << c.trusted;
  }
  EXPECT_EQ(ms::wrong_version_text("0.4.9", "0.5.0"), "The update's signature is for version 0.4.9, not 0.5.0.");
}

TEST_F(Minisign, ManifestTextThatIsNotBase64CannotBeRead) {
  const std::string body = "x";
  const std::string sig = sign(body, kTrusted);
  for (std::string text : {std::string("not base64!"), base64(sig).substr(1), base64(sig) + "=", base64(sig) + "\n",
                           " " + base64(sig), std::string("")}) {
    auto result = ms::verify_base64(base64(key_text("main")), text, bytes_of(body), "0.5.0");
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), ms::kUnreadable) << text;
  }
  EXPECT_TRUE(ms::verify_base64(base64(key_text("main")), base64(sig), bytes_of(body), "0.5.0"));
}

TEST_F(Minisign, KeysReadAsMinisignNamesThem) {
  for (const char* name : {"main", "other"}) {
    auto key = ms::parse_public_key(base64(key_text(name)));
    ASSERT_TRUE(key) << name;
    EXPECT_EQ(ms::key_id_hex(key->key_id), key_id_of(name));
  }
  // minisign drops leading zeros of the id; a fresh key shows that only now and then.
  EXPECT_EQ(ms::key_id_hex({0xBF, 0xF5, 0x80, 0x80, 0x0A, 0x26, 0x26, 0x0E}), "E26260A8080F5BF");
  EXPECT_EQ(ms::key_id_hex({0x01, 0x02, 0, 0, 0, 0, 0, 0}), "201");
  EXPECT_EQ(ms::key_id_hex({}), "0");
  const auto lines = lines_of(key_text("main"));
  std::string raw = unbase64(lines[1]);
  std::string wrong_tag = raw;
  wrong_tag[1] = 'D';
  for (const std::string& file :
       {std::string(""), lines[0] + "\n", lines[1] + "\n", "comment\n" + lines[1] + "\n",
        lines[0] + "\n" + base64(raw.substr(0, 41)) + "\n", lines[0] + "\n" + base64(raw + "x") + "\n",
        lines[0] + "\n" + base64(wrong_tag) + "\n"}) {
    auto key = ms::parse_public_key(base64(file));
    ASSERT_FALSE(key) << file;
    EXPECT_EQ(key.error(), ms::kKeyUnreadable) << file;
  }
  EXPECT_EQ(ms::parse_public_key("RWR!").error(), ms::kKeyUnreadable);
  const std::string sig = sign("x", kTrusted);
  EXPECT_EQ(ms::verify_base64("not a key", base64(sig), bytes_of("x"), "0.5.0").error(), ms::kKeyUnreadable);
}

}  // namespace
