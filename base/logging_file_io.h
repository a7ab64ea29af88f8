// The file operations of the logging code, behind one small seam: open for
// appending, write, close, delete, the current directory, and standard error.
// Private to logging.cc and its tests.
#ifndef BASE_LOGGING_FILE_IO_H_
#define BASE_LOGGING_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace logging::internal {

using LogFileHandle = void*;  // a platform HANDLE

// Opens |path| (Windows form) for appending, creating it when absent, shared
// for reading and writing with others. Null when it cannot be opened.
LogFileHandle OpenLogFileForAppend(const std::u16string& path);

// Appends all |size| bytes; failures are ignored, as for every log line.
void WriteLogFile(LogFileHandle file, const char* data, size_t size);

void CloseLogFile(LogFileHandle file);

// Deletes the file at |path|; the result does not matter.
void DeleteLogFile(const std::u16string& path);

// As GetCurrentDirectoryW: the current directory in Windows form into
// |buffer| of |size| units; returns its length, or when it does not fit the
// size needed with its terminator, or 0 on failure.
uint32_t GetLogCurrentDirectory(uint32_t size, char16_t* buffer);

// Writes all of |data| to standard error with unbuffered writes, stopping at
// the first failing write.
void WriteToStandardError(const char* data, size_t size);

}  // namespace logging::internal

#endif  // BASE_LOGGING_FILE_IO_H_
