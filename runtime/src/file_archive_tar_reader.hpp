// The .tar.gz reader of extractions: gzip members decoded by zlib (CRC-32 and length of every
// member checked, only another member may follow one), the tar headers by libarchive's tar reader.
#pragma once

#include "base/errors.hpp"
#include "src/file_archive_formats.hpp"

namespace kv {

// Every tar header of a gzip-compressed tar, given to `entry` (files and folders), and the
// trailer rules checked after the tar's end. Runs under a C.UTF-8 LC_CTYPE of its own thread.
Err readTarGz(ArchiveSource& r, const ArchiveEntrySink& entry);

}  // namespace kv
