#pragma once

#include "launcher/payload.hpp"

#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovo::test {

struct ZipEntry {
  std::string name; // stored exactly as given
  std::string content;
  bool directory = false;
};

// A zip archive in memory with the entries in the order given (deflated files, Unix modes).
inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create a zip archive in memory");
  zip_source_keep(source);
  for (const auto& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("cannot add " + entry.name + ": " + zip_strerror(archive));
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
    const zip_uint32_t mode = entry.directory ? 040755 : 0100644;
    zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot finish the zip archive");
  std::string bytes;
  if (zip_source_open(source) == 0) {
    zip_source_seek(source, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(zip_source_tell(source)));
    zip_source_seek(source, 0, SEEK_SET);
    zip_source_read(source, bytes.data(), bytes.size());
    zip_source_close(source);
  }
  zip_source_free(source);
  zip_error_fini(&error);
  return bytes;
}

inline launcher::PayloadBytes bytesOf(const std::string& archive) {
  return {reinterpret_cast<const unsigned char*>(archive.data()), archive.size()};
}

// Damages the stored bytes of the named entry in an archive (or in a file that embeds one):
// reading that entry then fails, while the archive still opens. False when there is no such
// entry.
inline bool corruptEntry(std::string& bytes, const std::string& name) {
  auto le = [&bytes](size_t at, size_t width) {
    size_t value = 0;
    for (size_t i = 0; i < width; ++i)
      value |= static_cast<size_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
  };
  const std::string signature("PK\x03\x04", 4);
  for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
    if (at + 30 > bytes.size()) break;
    const size_t nameLength = le(at + 26, 2);
    if (bytes.compare(at + 30, nameLength, name) != 0 || nameLength != name.size()) continue;
    const size_t data = at + 30 + nameLength + le(at + 28, 2);
    const size_t packed = le(at + 18, 4);
    if (packed == 0 || data + packed > bytes.size()) return false;
    for (size_t i = data + packed / 4; i < data + packed / 4 + std::min<size_t>(packed / 2 + 1, 16); ++i)
      bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    return true;
  }
  return false;
}

} // namespace tovo::test
