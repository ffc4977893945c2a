#pragma once

#include "launcher/payload.hpp"

#include <zip.h>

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

} // namespace tovo::test
