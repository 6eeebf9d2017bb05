// SPDX-License-Identifier: MIT
#pragma once
// libarchive, loaded by name the first time an archive drive is mounted
// instead of linked: the library brings ICU, libxml2, nettle and five
// compressors, about two megabytes of resident memory and a few
// milliseconds of start-up that every run would pay, while most runs map
// no archive at all (torvek never needs more than a folder drive).

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace dos::archive_library {

// The functions the archive drive calls, each loaded under its own name.
#define DOS_ARCHIVE_FUNCTIONS(X)          \
  X(archive_error_string)                 \
  X(archive_set_error)                    \
  X(archive_format)                       \
  X(archive_filter_code)                  \
  X(archive_filter_bytes)                 \
  X(archive_read_new)                     \
  X(archive_read_free)                    \
  X(archive_read_support_filter_gzip)     \
  X(archive_read_support_filter_bzip2)    \
  X(archive_read_support_filter_xz)       \
  X(archive_read_support_filter_lzma)     \
  X(archive_read_support_filter_compress) \
  X(archive_read_support_filter_lz4)      \
  X(archive_read_support_filter_lzip)     \
  X(archive_read_support_filter_zstd)     \
  X(archive_read_support_filter_lzop)     \
  X(archive_read_support_filter_grzip)    \
  X(archive_read_support_filter_lrzip)    \
  X(archive_read_support_filter_uu)       \
  X(archive_read_support_filter_rpm)      \
  X(archive_read_support_format_zip)      \
  X(archive_read_support_format_lha)      \
  X(archive_read_support_format_7zip)     \
  X(archive_read_support_format_rar)      \
  X(archive_read_support_format_rar5)     \
  X(archive_read_support_format_cab)      \
  X(archive_read_support_format_tar)      \
  X(archive_read_support_format_cpio)     \
  X(archive_read_support_format_iso9660)  \
  X(archive_read_support_format_raw)      \
  X(archive_read_set_options)             \
  X(archive_read_set_callback_data)       \
  X(archive_read_set_read_callback)       \
  X(archive_read_set_skip_callback)       \
  X(archive_read_set_seek_callback)       \
  X(archive_read_set_close_callback)      \
  X(archive_read_open1)                   \
  X(archive_read_next_header)             \
  X(archive_read_data_block)              \
  X(archive_entry_xattr_reset)            \
  X(archive_entry_xattr_next)             \
  X(archive_entry_pathname_utf8)          \
  X(archive_entry_pathname)               \
  X(archive_entry_filetype)               \
  X(archive_entry_hardlink)               \
  X(archive_entry_mtime_is_set)           \
  X(archive_entry_mtime)                  \
  X(archive_entry_mode)                   \
  X(archive_entry_is_data_encrypted)      \
  X(archive_entry_size_is_set)            \
  X(archive_entry_size)                   \
  X(archive_entry_sparse_count)

struct Functions {
#define DOS_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
  DOS_ARCHIVE_FUNCTIONS(DOS_ARCHIVE_POINTER)
#undef DOS_ARCHIVE_POINTER
};

/// The installed libarchive's functions, loaded on the first call (from any
/// thread; later calls return the same). Nullptr when the library or one of
/// the functions is missing, with the reason in error.
const Functions* Load(std::string& error);

/// The name of the library Load() loads, the one the build found
/// ("libarchive.so.13").
const char* LibraryName();

/// The functions after a Load() that succeeded.
const Functions& Loaded();

/// Loads the functions from the shared library of this name into out; false
/// with the reason in error (the library cannot be opened, or lacks one of
/// them). Load() does this once with the libarchive the build found.
bool LoadFrom(const char* soname, Functions& out, std::string& error);

}  // namespace dos::archive_library
