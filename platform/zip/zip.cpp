#include "platform/zip/zip.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <zlib.h>

namespace velka::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndOfDirectorySignature = 0x06054b50;
// Version 2.0: the first that knows Deflate. Also written as "made by",
// whose high byte 0 says the attributes are MS-DOS ones (none are set).
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

struct DeflateEnd {
  void operator()(z_stream* stream) const {
    deflateEnd(stream);
    delete stream;
  }
};
using DeflateStream = std::unique_ptr<z_stream, DeflateEnd>;

// data as a raw Deflate stream (no zlib header or trailer), as zip stores it.
ErrorOr<std::string> deflateRaw(std::string_view data) {
  auto fresh = std::make_unique<z_stream>();
  // Window bits -15: raw Deflate with the largest window.
  if (deflateInit2(fresh.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("zip: cannot start deflate");
  }
  DeflateStream stream(fresh.release());

  // The caller keeps data below 4 GiB, so one count of input bytes holds it.
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());
  std::string out(deflateBound(stream.get(), static_cast<uLong>(data.size())), '\0');
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      out.resize(out.size() + 65536);
    }
    const std::size_t room =
        std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream->avail_out = static_cast<uInt>(room);
    const int status = deflate(stream.get(), Z_FINISH);
    produced += room - stream->avail_out;
    if (status == Z_STREAM_END) {
      break;
    }
    if (status != Z_OK) {
      return Error("zip: deflate failed");
    }
  }
  out.resize(produced);
  return out;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

Error Writer::Add(std::string_view name, std::string_view data) {
  if (finished_) {
    return Error("zip: writer is finished");
  }
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Error("zip: member name too long");
  }
  if (count_ == std::numeric_limits<std::uint16_t>::max() || data.size() > kMaxSize) {
    return Error("zip: archive too large");
  }
  ErrorOr<std::string> compressed = deflateRaw(data);
  if (!compressed.ok()) {
    return compressed.error();
  }
  const std::uint64_t offset = archive_.size();
  const std::uint64_t end = offset + 30 + name.size() + compressed->size();
  if (end > kMaxSize || end + directory_.size() + 46 + name.size() + 22 > kMaxSize) {
    return Error("zip: archive too large");
  }

  const auto crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const std::uint16_t flags = isAscii(name) ? 0 : kFlagUtf8Name;
  const auto nameLength = static_cast<std::uint16_t>(name.size());
  const auto compressedSize = static_cast<std::uint32_t>(compressed->size());
  const auto size = static_cast<std::uint32_t>(data.size());

  // The fields that the local header and the directory entry share, from
  // "version needed" to the name length. Time and date stay zero.
  std::string common;
  put16(common, kVersion20);
  put16(common, flags);
  put16(common, kMethodDeflate);
  put16(common, 0);  // time
  put16(common, 0);  // date
  put32(common, crc);
  put32(common, compressedSize);
  put32(common, size);
  put16(common, nameLength);

  put32(archive_, kLocalHeaderSignature);
  archive_ += common;
  put16(archive_, 0);  // extra field length
  archive_ += name;
  archive_ += *compressed;

  put32(directory_, kCentralHeaderSignature);
  put16(directory_, kVersion20);  // made by
  directory_ += common;
  put16(directory_, 0);  // extra field length
  put16(directory_, 0);  // comment length
  put16(directory_, 0);  // disk number
  put16(directory_, 0);  // internal attributes
  put32(directory_, 0);  // external attributes
  put32(directory_, static_cast<std::uint32_t>(offset));
  directory_ += name;

  ++count_;
  return Error{};
}

ErrorOr<std::string> Writer::Finish() {
  if (finished_) {
    return Error("zip: writer is finished");
  }
  finished_ = true;
  const auto directoryOffset = static_cast<std::uint32_t>(archive_.size());
  const auto directorySize = static_cast<std::uint32_t>(directory_.size());
  std::string archive = std::move(archive_);
  archive += directory_;
  put32(archive, kEndOfDirectorySignature);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // disk where the directory starts
  put16(archive, count_);
  put16(archive, count_);
  put32(archive, directorySize);
  put32(archive, directoryOffset);
  put16(archive, 0);  // comment length
  directory_.clear();
  return archive;
}

}  // namespace velka::zip
