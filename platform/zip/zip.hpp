#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

// A zip archive built in memory. Every member is compressed with Deflate
// and carries no modification time: its date and time fields are zero, so
// the same members always give the same archive bytes.
namespace velka::zip {

class Writer {
 public:
  // Compresses data and appends it as a member named name, stored exactly
  // as given ("dir/file" for a member in a folder). Members keep the order
  // in which they are added. Fails on a name longer than 65535 bytes, when
  // the archive would outgrow the plain zip format (4 GiB, 65535 members),
  // and after Finish.
  Error Add(std::string_view name, std::string_view data);

  // Appends the central directory and returns the whole archive. The
  // writer takes no members after this; a second call fails.
  ErrorOr<std::string> Finish();

 private:
  std::string archive_;    // local headers and compressed data so far
  std::string directory_;  // the central directory's entries so far
  std::uint16_t count_ = 0;
  bool finished_ = false;
};

}  // namespace velka::zip
