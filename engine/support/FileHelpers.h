// Files and folders of the engine: the station folder, whole-file reads and
// replacing writes, and folder sizes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The station folder with a trailing '/' (station::AppDirectory).
std::string GetAppDirectory();

// The file's size; 0 when it does not exist. With out not null, *out gets a
// buffer of that size from malloc (the caller frees it) holding the whole
// file; -1 when it cannot be opened or read (nothing allocated then), also
// for a file too large for an int.
int ReadFileToBuffer(uint8_t** out, const std::string& path);

// Reads a whole regular file into `bytes`; false when missing, unreadable or
// larger than an int can count.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);
// Writes all `size` bytes to the open descriptor at its position (again after
// an interrupted or short write); false when a write fails.
bool WriteAll(int fd, const void* data, size_t size);

// Writes `size` bytes as the file at `path` through the project's one atomic
// writer (files::ReplaceFile, platform/files/AtomicFile.h): a failed write
// never damages the file that was there; its permission bits are kept.
bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size,
                        std::string* error = nullptr);

// Total bytes of all files below the folder. Every entry found adds 1 to
// *entries (when given), the "." and ".." of each folder included, and each
// folder adds 1 for itself at the end. Links to folders are not followed.
uint64_t GetFolderSize(const std::string& folder, int* entries);

// Sectors that an image of the folder needs: bytes / 512 + 4,096 +
// entries x 64 (at least 4,096), plus 16,384 + 8,192; the low 32 bits.
uint32_t EstimateFolderSectors(const std::string& folder);
