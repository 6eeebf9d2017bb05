// SPDX-License-Identifier: MIT
#pragma once
// Reading ahead the files a directory walk is about to open: a background
// thread asks the host to fetch them into its page cache, so that with a cold
// cache the disk already works on the next files while the program reads and
// searches the current one. Only a hint: nothing a program reads changes,
// and a hint that cannot be followed is dropped.

#include <cstdint>

namespace dos::readahead {

/// Queues the host file at hostPath (a NUL-terminated path) to be read
/// ahead: whole up to WholeFileLimit, else its first LargeFileStart bytes
/// (a program may read only part of a large file, and the host's own
/// read-ahead follows a sequential reader); returns at once. A path longer than
/// the queue's slots, or one that finds the queue full, is dropped; a path
/// that is not a regular file, or cannot be opened, is skipped by the
/// thread. Nothing here ever fails or blocks on the file.
void Hint(const char* hostPath);

/// Queues the first FolderFiles regular files of the host folder at
/// hostPath, in name order (ASCII case ignored, as DOS lists them), to be
/// read ahead as by Hint; returns at once. The thread lists the folder; a
/// link or a folder that cannot be listed is skipped.
void HintFolder(const char* hostPath);

/// How many files a folder hint reads ahead: what the first search in the
/// folder hints itself.
constexpr int FolderFiles = 24;
/// A folder hint looks at no more entries than this (a huge folder is left
/// to the hints of its own search).
constexpr int FolderEntryLimit = 4096;

/// How much of a file a hint asks for.
constexpr std::uint32_t WholeFileLimit = 16u << 20;
constexpr std::uint32_t LargeFileStart = 2u << 20;

/// Waits until every hint queued so far has been handled (for tests).
void WaitForIdleForTest();

/// How many hints the thread has handled in all (for tests).
std::uint64_t HandledForTest();

}  // namespace dos::readahead
