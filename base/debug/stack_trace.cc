/*
 * Captures return addresses into a fixed array inside each StackTrace and prints them with symbols
 * from a process-wide handler. The handler is built once under double-checked locking: load the
 * symbol library (its outcome cached), set options, start it for this process with retries, then
 * append the executable's folder to its search path. Any failed step leaves the handler built but
 * not initialized, and building is not tried again until the test reset. Printing fetches the
 * handler, then holds its lock while looking up the symbol, line and module of each frame.
 */
#include "base/debug/stack_trace.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/synchronization/lock.h"
#include "win32/dbghelp/symbols.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/stack_capture.h"

namespace base::debug {

// initialized is true only after every building step, down to setting the search path, succeeded.
struct SymbolHandler {
  bool initialized = false;
  // Serialises every use of the symbol library.
  Lock lock;
};

namespace {

// Set while the symbol library fails in a transient way.
constexpr win32::DWORD kStatusInfoLengthMismatch = 0xC0000004;
// Retries happen only while starting fails with the transient status.
constexpr int kSymbolInitializeAttempts = 3;
constexpr win32::DWORD kSymbolOptions = win32::SYMOPT_UNDNAME |
                                        win32::SYMOPT_DEFERRED_LOADS |
                                        win32::SYMOPT_LOAD_LINES;
constexpr size_t kMaxSymbolNameLength = 255;
constexpr size_t kSearchPathLength = 1024;
constexpr size_t kMaxPathLength = 260;

std::atomic<bool> g_capture_enabled{true};

std::atomic<SymbolHandler*> g_handler{nullptr};
// Allocated and never freed, so it outlives static destruction.
Lock* HandlerCreationLock() {
  static Lock* lock = new Lock;
  return lock;
}

// LoadSymbolLibrary's once-only result: 0 not run, 1 loaded, 2 failed.
std::atomic<int> g_library_state{0};

// Always returns a handler, even after a failed step, so a failed build is published like a good
// one and not attempted again.
SymbolHandler* BuildSymbolHandler() {
  auto* handler = new SymbolHandler;
  if (!LoadSymbolLibrary()) return handler;
  win32::SymSetOptions(kSymbolOptions);
  win32::HANDLE process = win32::GetCurrentProcess();
  bool started = InitializeSymbolsWithRetry(process);
  if (!started && win32::GetLastError() == win32::ERROR_INVALID_PARAMETER) {
    // A start left over from an earlier user of the library: clean it up
    // and start once more.
    win32::SymCleanup(process);
    started = InitializeSymbolsWithRetry(process);
  }
  if (!started) return handler;

  char16_t search_path[kSearchPathLength] = {};
  if (!win32::SymGetSearchPathW(process, search_path, kSearchPathLength))
    return handler;
  char16_t executable[kMaxPathLength] = {};
  const win32::DWORD length =
      win32::GetModuleFileNameW(nullptr, executable, kMaxPathLength);
  std::u16string_view executable_path(executable, length);
  // The executable's folder: everything before the last separator.
  const size_t separator = executable_path.find_last_of(u"\\/");
  std::u16string_view folder =
      separator == std::u16string_view::npos
          ? std::u16string_view()
          : executable_path.substr(0, separator == 2 ? 3 : separator);
  std::u16string new_path(search_path);
  new_path.append(u";").append(folder);
  handler->initialized =
      win32::SymSetSearchPathW(process, new_path.c_str()) != 0;
  return handler;
}

}  // namespace

// The acquire load pairs with the release store below, so a caller seeing 1 or 2 takes the cached
// result without the lock; the second load under the lock stops two first callers from both
// loading. A failure is cached as well.
bool LoadSymbolLibrary() {
  int state = g_library_state.load(std::memory_order_acquire);
  if (state != 0) return state == 1;
  static Lock* lock = new Lock;
  AutoLock hold(*lock);
  state = g_library_state.load(std::memory_order_relaxed);
  if (state != 0) return state == 1;
  bool loaded = win32::GetModuleHandleW(u"dbghelp.dll") != nullptr ||
                win32::LoadLibraryW(u"dbghelp.dll") != nullptr;
  if (loaded && !win32::GetModuleHandleW(u"msdia140.dll")) {
    // An optional helper of the library; it is fine to go without it.
    win32::LoadLibraryW(u"msdia140.dll");
  }
  // The library is linked directly rather than loaded on demand, so there
  // are no deferred imports to resolve: that counts as success.
  g_library_state.store(loaded ? 1 : 2, std::memory_order_release);
  return loaded;
}

// Stops at the first success, at any error other than the transient status, or after three tries;
// the last error is set again on the way out so the caller's GetLastError check sees this failure.
bool InitializeSymbolsWithRetry(void* process) {
  win32::DWORD error = 0;
  for (int attempt = 0; attempt < kSymbolInitializeAttempts; ++attempt) {
    if (win32::SymInitialize(process, nullptr, win32::TRUE)) return true;
    error = win32::GetLastError();
    if (error != kStatusInfoLengthMismatch) break;
  }
  win32::SetLastError(error);
  return false;
}

// Same double-checked pattern as LoadSymbolLibrary: only the first caller under the lock builds,
// and the release store publishes a fully built handler.
SymbolHandler* InitializeSymbolHandler() {
  SymbolHandler* handler = g_handler.load(std::memory_order_acquire);
  if (handler) return handler;
  AutoLock hold(*HandlerCreationLock());
  handler = g_handler.load(std::memory_order_relaxed);
  if (!handler) {
    handler = BuildSymbolHandler();
    g_handler.store(handler, std::memory_order_release);
  }
  return handler;
}

bool IsSymbolHandlerInitialized(const SymbolHandler* handler) {
  return handler->initialized;
}

// Does not clean up the started library, so the next build meets a leftover start and takes the
// clean-up-and-restart path; setting the state to 0 makes the next load check the module again.
void ResetSymbolHandlerForTesting() {
  AutoLock hold(*HandlerCreationLock());
  // Tests reset between uses, with no trace being printed meanwhile.
  delete g_handler.exchange(nullptr, std::memory_order_acq_rel);
  g_library_state.store(0, std::memory_order_release);
}

StackTrace::StackTrace() {
  if (!g_capture_enabled.load(std::memory_order_relaxed)) return;
  // The addresses live in the object: capture allocates nothing.
  count_ =
      win32::RtlCaptureStackBackTrace(0, static_cast<win32::DWORD>(kMaxTraces),
                                      const_cast<void**>(trace_), nullptr);
}

// static
void StackTrace::SetCaptureEnabledForProcess(bool enabled) {
  g_capture_enabled.store(enabled, std::memory_order_relaxed);
}

// Returns before the handler is built, so an empty trace prints no header.
void StackTrace::Print(std::ostream& out) const {
  if (count_ == 0) return;
  WriteSymbolizedTrace(trace_, count_, out, "");
}

std::string StackTrace::ToString() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

// The header goes out before the lock is taken; the loop stops early once the stream fails.
void WriteSymbolizedTrace(const void* const* trace, size_t count,
                          std::ostream& out, const char* prefix) {
  SymbolHandler* handler = InitializeSymbolHandler();
  if (!handler->initialized)
    out << "Symbols not available. Dumping unresolved backtrace:\n";
  AutoLock hold(handler->lock);
  win32::HANDLE process = win32::GetCurrentProcess();
  for (size_t i = 0; i < count && out.good(); ++i) {
    const auto address = reinterpret_cast<uintptr_t>(trace[i]);
    // Room for the structure plus the longest name and its terminator, aligned for the structure.
    alignas(win32::SYMBOL_INFO) char
        symbol_buffer[sizeof(win32::SYMBOL_INFO) + kMaxSymbolNameLength + 1];
    auto* symbol = reinterpret_cast<win32::SYMBOL_INFO*>(symbol_buffer);
    win32::IMAGEHLP_LINE64 line = {};
    win32::IMAGEHLP_MODULE64 module = {};
    bool has_symbol = false;
    bool has_line = false;
    bool has_module = false;
    win32::DWORD64 displacement = 0;
    if (handler->initialized) {
      *symbol = {};
      symbol->SizeOfStruct = sizeof(win32::SYMBOL_INFO);
      symbol->MaxNameLen = kMaxSymbolNameLength;
      has_symbol = win32::SymFromAddr(process, address, &displacement, symbol);
      line.SizeOfStruct = sizeof(line);
      win32::DWORD line_displacement = 0;
      has_line = win32::SymGetLineFromAddr64(process, address,
                                             &line_displacement, &line);
      module.SizeOfStruct = sizeof(module);
      has_module = win32::SymGetModuleInfo64(process, address, &module);
    }
    out << prefix << "\t";
    if (has_module) out << module.ModuleName << "!";
    char text[64];
    if (has_symbol) {
      // For a frame 0x1a bytes past the start of Foo this prints "Foo [address+1a]"; the offset is
      // cut to unsigned for the format.
      std::snprintf(text, sizeof(text), "[%p+%x]", trace[i],
                    static_cast<unsigned>(displacement));
      out << symbol->Name << " " << text;
    } else {
      std::snprintf(text, sizeof(text), "[%p]", trace[i]);
      out << "(No symbol) " << text;
    }
    if (has_line) {
      std::snprintf(text, sizeof(text), "%lu",
                    static_cast<unsigned long>(line.LineNumber));
      out << " (" << line.FileName << ":" << text << ")";
    }
    out << "\n";
  }
}

}  // namespace base::debug
