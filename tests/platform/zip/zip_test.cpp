/*
 * Builds zip archives in memory and checks them in two ways: by having the unzip and zipinfo
 * programs read them back, and by decoding the local headers directly. Tests on the fixture write
 * the archive into a directory of their own, which is removed afterwards, and are skipped when the
 * check for the programs fails. The plain tests look only at results and error messages. A writer
 * takes its members first, then Finish once; after that it refuses both calls.
 */
#include "platform/zip/zip.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/owned/owned.hpp"

namespace velka::zip {
namespace {

struct Member {
  std::string name;
  std::string data;
};

// Runs a shell command and returns what it printed on standard output,
// with its exit status.
struct CommandResult {
  std::string output;
  // Stays -1 when the command could not be started; otherwise it holds what pclose returns, with 0
  // for success.
  int status = -1;
};
CommandResult run(const std::string& command) {
  CommandResult result;
  std::FILE* raw = popen(command.c_str(), "r");
  if (raw == nullptr) {
    return result;
  }
  // Closes the pipe if append throws before the normal close below.
  Owned<std::FILE, pclose> pipe(raw);
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    result.output.append(buffer, n);
  }
  // release gives up ownership first, so that pclose runs once and its status can be kept.
  result.status = pclose(pipe.release());
  return result;
}

// 1 MiB that is partly compressible and partly not, so that Deflate
// writes several blocks of different kinds.
std::string mixedData() {
  std::string data;
  std::uint32_t state = 12345;
  while (data.size() < (1u << 20)) {
    state = state * 1103515245u + 12345u;
    // The high bits choose the kind of each piece: roughly one in four is the repeated line, the
    // others are 64 pseudo-random bytes.
    if ((state >> 16) % 4 == 0) {
      data += "client-cert.pem line of text that repeats\n";
    } else {
      for (int i = 0; i < 64; ++i) {
        state = state * 1103515245u + 12345u;
        data += static_cast<char>(state >> 24);
      }
    }
  }
  data.resize(1u << 20);
  return data;
}

// Low byte first: bytes 50 4b give 0x4b50. The casts keep a byte above 0x7f from turning negative.
// The caller must see to it that at + 1 is in range.
std::uint16_t read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}
std::uint32_t read32(const std::string& bytes, std::size_t at) {
  return read16(bytes, at) | static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16;
}

// The header fields of one member as written in its local header.
struct LocalHeader {
  std::uint32_t signature;
  std::uint16_t versionNeeded, flags, method, time, date;
  std::uint32_t compressedSize, size;
  std::uint16_t extraLength;
  std::string name;
};
// Walks from one local header to the next and may return fewer than count when the archive ends
// early, so callers check the size.
std::vector<LocalHeader> localHeaders(const std::string& archive, std::size_t count) {
  std::vector<LocalHeader> headers;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at + 30 <= archive.size(); ++i) {
    // The four bytes at 14, the checksum, are skipped, and the name length at 26 is used just
    // below.
    LocalHeader h{read32(archive, at),      read16(archive, at + 4),  read16(archive, at + 6),
                  read16(archive, at + 8),  read16(archive, at + 10), read16(archive, at + 12),
                  read32(archive, at + 18), read32(archive, at + 22), read16(archive, at + 28)};
    h.name = archive.substr(at + 30, read16(archive, at + 26));
    // Stepping on needs the compressed size in the local header itself, not in a descriptor after
    // the data.
    at += 30 + h.name.size() + h.extraLength + h.compressedSize;
    headers.push_back(h);
  }
  return headers;
}

class WriterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::path(testing::TempDir()) /
        ("zip_test_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    if (run("command -v unzip zipinfo >/dev/null").status != 0) {
      // Skipping in SetUp leaves out the test body, while TearDown still runs and removes the
      // directory.
      GTEST_SKIP() << "unzip and zipinfo are needed to check archives";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the members into an archive file and returns the archive.
  std::string writeArchive(const std::vector<Member>& members) {
    Writer writer;
    for (const Member& m : members) {
      EXPECT_FALSE(writer.Add(m.name, m.data)) << m.name;
    }
    ErrorOr<std::string> archive = writer.Finish();
    EXPECT_TRUE(archive.ok()) << archive.error().message();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a command opens it.
    std::ofstream(path(), std::ios::binary) << *archive;
    return *archive;
  }

  std::string path() const { return (dir_ / "test.zip").string(); }

  std::filesystem::path dir_;
};

TEST_F(WriterTest, UnzipReadsBackEveryMember) {
  const std::vector<Member> members = {
      {"client-cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"empty.txt", ""},
      {"big.bin", mixedData()},
      {"dir/config.json", R"({"skipPersonal":true})"},
  };
  writeArchive(members);

  CommandResult test = run("unzip -t '" + path() + "'");
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;

  CommandResult names = run("zipinfo -1 '" + path() + "'");
  EXPECT_EQ(names.output, "client-cert.pem\nempty.txt\nbig.bin\ndir/config.json\n");

  // Each member's line of the listing starts with its length and ends
  // with its name.
  CommandResult listing = run("unzip -l '" + path() + "'");
  for (const Member& m : members) {
    const std::size_t nameAt = listing.output.find("   " + m.name + "\n");
    ASSERT_NE(nameAt, std::string::npos) << m.name << "\n" << listing.output;
    // Goes back to the start of that line; stoull then skips leading spaces and stops after the
    // length.
    const std::size_t lineAt = listing.output.rfind('\n', nameAt) + 1;
    EXPECT_EQ(std::stoull(listing.output.substr(lineAt)), m.data.size()) << m.name;
  }

  for (const Member& m : members) {
    CommandResult content = run("unzip -p '" + path() + "' '" + m.name + "'");
    EXPECT_EQ(content.status, 0) << m.name;
    // Compared with EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(content.output == m.data)
        << m.name << ": " << content.output.size() << " bytes back";
  }

  CommandResult details = run("zipinfo -v '" + path() + "'");
  std::size_t deflated = 0;
  for (std::size_t at = 0;
       (at = details.output.find("compression method:", at)) != std::string::npos; ++at) {
    const std::size_t end = details.output.find('\n', at);
    EXPECT_NE(details.output.substr(at, end - at).find("deflated"), std::string::npos);
    ++deflated;
  }
  EXPECT_EQ(deflated, members.size()) << details.output;
}

TEST_F(WriterTest, HeadersCarryDeflateVersion20AndNoDateOrTime) {
  const std::vector<Member> members = {{"a.txt", "aaaaaaaaaaaaaaaaaaaa"},
                                       {"r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s.txt", "x"}};
  const std::string archive = writeArchive(members);

  const std::vector<LocalHeader> headers = localHeaders(archive, members.size());
  ASSERT_EQ(headers.size(), members.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(headers[i].signature, 0x04034b50u);
    EXPECT_EQ(headers[i].versionNeeded, 20);
    EXPECT_EQ(headers[i].method, 8);
    EXPECT_EQ(headers[i].time, 0);
    EXPECT_EQ(headers[i].date, 0);
    EXPECT_EQ(headers[i].size, members[i].data.size());
    EXPECT_EQ(headers[i].extraLength, 0);
    EXPECT_EQ(headers[i].name, members[i].name);
  }
  // Only the name that is not ASCII is marked as UTF-8.
  EXPECT_EQ(headers[0].flags, 0);
  EXPECT_EQ(headers[1].flags, 0x0800);
}

TEST_F(WriterTest, SameMembersGiveSameBytes) {
  const std::vector<Member> members = {{"a", "one"}, {"b", "two"}};
  // Holds because no clock time enters the archive; both calls write the same file, but the
  // returned strings are compared.
  EXPECT_EQ(writeArchive(members), writeArchive(members));
}

TEST(Writer, RefusesUseAfterFinish) {
  Writer writer;
  ASSERT_FALSE(writer.Add("a", "b"));
  ASSERT_TRUE(writer.Finish().ok());
  EXPECT_EQ(writer.Add("c", "d").message(), "zip: writer is finished");
  EXPECT_EQ(writer.Finish().error().message(), "zip: writer is finished");
}

TEST(Writer, RefusesNameTooLongForHeader) {
  Writer writer;
  EXPECT_EQ(writer.Add(std::string(65536, 'n'), "").message(), "zip: member name too long");
  // 65535 is the most a 16-bit length field holds, and the refusal above leaves the writer usable.
  EXPECT_FALSE(writer.Add(std::string(65535, 'n'), ""));
}

TEST(Writer, EmptyArchiveIsOnlyTheEndRecord) {
  Writer writer;
  ErrorOr<std::string> archive = writer.Finish();
  ASSERT_TRUE(archive.ok());
  // The end record is 22 bytes; with no members, everything after its signature is zero.
  EXPECT_EQ(*archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

}  // namespace
}  // namespace velka::zip
