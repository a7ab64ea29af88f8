/*
 * Answers symbol queries for the current process only, using the ELF symbol tables of the images
 * the dynamic loader has mapped. All calls share one State under its mutex; SymInitialize must
 * succeed before the other calls, and SymCleanup drops the cached images. dl_iterate_phdr maps an
 * address to its image through the load segments. The image's function symbols are then read once
 * from its file, shifted by the load bias, sorted by start and cached by path. SymFromAddr
 * searches that sorted list and may demangle the name, SymGetModuleInfo64 reports file and base
 * names, and line queries always fail after the process check.
 */
#include "win32/dbghelp/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

namespace {

struct Symbol {
  // Value in the file plus the image's load bias.
  uint64_t start;  // run-time address
  uint64_t size;
  std::string name;  // as stored (mangled)
};

struct Image {
  uint64_t base = 0;
  std::string path;
  std::vector<Symbol> symbols;  // sorted by start
};

struct State {
  std::mutex lock;
  // Of the option bits, only SYMOPT_UNDNAME is consulted (by SymFromAddr).
  DWORD options = 0;
  bool initialized = false;
  std::u16string search_path;
  // Keyed by the path FindImage reports, which is "/proc/self/exe" for the main program even when
  // Image::path holds the resolved link.
  std::map<std::string, std::unique_ptr<Image>> images;  // by path
};

State& GetState() {
  // Never destroyed, so symbol calls made during exit still find the lock and cache.
  static State* state = new State;
  return *state;
}

// A short read counts as failure, like an error.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(size);
}

// The function symbols of one section (a symbol table) of the file.
void ReadSymbolTable(int fd, const Elf64_Shdr& table, const Elf64_Shdr& names,
                     uint64_t bias, std::vector<Symbol>* out) {
  // Skips tables whose entry size differs from Elf64_Sym and tables or name sections over 1 GiB,
  // which bounds the allocations below.
  if (table.sh_entsize != sizeof(Elf64_Sym) || names.sh_size > (1u << 30) ||
      table.sh_size > (1u << 30)) {
    return;
  }
  // The extra NUL ends every name, even when the section lacks a final terminator.
  std::vector<char> text(names.sh_size + 1, '\0');
  if (!ReadAt(fd, names.sh_offset, text.data(), names.sh_size)) return;
  std::vector<Elf64_Sym> symbols(table.sh_size / sizeof(Elf64_Sym));
  if (!ReadAt(fd, table.sh_offset, symbols.data(),
              symbols.size() * sizeof(Elf64_Sym))) {
    return;
  }
  for (const Elf64_Sym& symbol : symbols) {
    // Keeps only defined functions (non-zero value) whose name offset lies inside the name
    // section.
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 ||
        symbol.st_name >= names.sh_size) {
      continue;
    }
    out->push_back(
        {symbol.st_value + bias, symbol.st_size, &text[symbol.st_name]});
  }
}

// The function symbols of the image file: its full table, else the
// dynamic one.
std::vector<Symbol> LoadSymbols(const std::string& path, uint64_t bias) {
  std::vector<Symbol> result;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  Elf64_Ehdr header;
  if (ReadAt(fd, 0, &header, sizeof(header)) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_shentsize == sizeof(Elf64_Shdr)) {
    // e_shnum of 0 gives an empty list; the zero-byte read succeeds and nothing is loaded.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (ReadAt(fd, header.e_shoff, sections.data(),
               sections.size() * sizeof(Elf64_Shdr))) {
      // Every SHT_SYMTAB section is read first; SHT_DYNSYM is tried only when those gave no
      // function symbols.
      for (uint32_t wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (const Elf64_Shdr& section : sections) {
          if (section.sh_type != wanted || section.sh_link >= sections.size())
            continue;
          ReadSymbolTable(fd, section, sections[section.sh_link], bias,
                          &result);
        }
        if (!result.empty()) break;
      }
    }
  }
  close(fd);
  // The order lets SymFromAddr binary-search; symbols with equal starts keep no defined order.
  std::sort(result.begin(), result.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  return result;
}

struct Found {
  uint64_t base = 0;
  std::string path;
  bool found = false;
};

// The loaded image whose segments hold `address`.
Found FindImage(uint64_t address) {
  Found found;
  struct Search {
    uint64_t address;
    Found* found;
  } search{address, &found};
  // The callback returns 1 at the first load segment that holds the address, which stops the walk;
  // 0 moves on to the next image.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          // dlpi_addr is the load bias: a segment with p_vaddr 0x1000 in an image biased by
          // 0x7f0000000000 starts at 0x7f0000001000.
          const uint64_t start = info->dlpi_addr + segment.p_vaddr;
          if (s->address >= start && s->address < start + segment.p_memsz) {
            s->found->found = true;
            s->found->base = info->dlpi_addr;
            // The main program reports an empty name, so its file is reached through
            // /proc/self/exe.
            s->found->path = info->dlpi_name && *info->dlpi_name
                                 ? info->dlpi_name
                                 : "/proc/self/exe";
            return 1;
          }
        }
        return 0;
      },
      &search);
  return found;
}

// The image of the address with its symbols, loaded on first use.
const Image* ImageFor(State& state, uint64_t address) {
  const Found found = FindImage(address);
  if (!found.found) return nullptr;
  // operator[] inserts an empty slot for a new path; the null check below fills it. An image whose
  // file yields no symbols is cached with an empty list and is not read again.
  std::unique_ptr<Image>& image = state.images[found.path];
  if (!image) {
    image = std::make_unique<Image>();
    image->base = found.base;
    image->path = found.path;
    if (found.path == "/proc/self/exe") {
      char buffer[4096];
      // readlink does not add a NUL, so only the returned length is copied; on failure the /proc
      // path is kept.
      const ssize_t length =
          readlink(found.path.c_str(), buffer, sizeof(buffer) - 1);
      if (length > 0) image->path.assign(buffer, static_cast<size_t>(length));
    }
    image->symbols = LoadSymbols(found.path, found.base);
  }
  return image.get();
}

bool CheckProcess(State& state, HANDLE process) {
  // The handle is checked before initialisation, so a wrong handle reports ERROR_INVALID_HANDLE
  // even before SymInitialize.
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!state.initialized) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

std::string Undecorate(const std::string& name) {
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : name;
}

}  // namespace

DWORD SymSetOptions(DWORD options) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.options = options;
  return options;
}

DWORD SymGetOptions() {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.options;
}

BOOL SymInitialize(HANDLE process, LPCWSTR search_path, BOOL) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (process != GetCurrentProcess() || state.initialized) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  state.initialized = true;
  // A null search path is stored as "."; the path is kept but not used for lookups.
  state.search_path = search_path ? search_path : u".";
  return TRUE;
}

BOOL SymCleanup(HANDLE process) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!CheckProcess(state, process)) return FALSE;
  state.initialized = false;
  state.images.clear();
  return TRUE;
}

BOOL SymGetSearchPathW(HANDLE process, LPWSTR search_path, DWORD length) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!CheckProcess(state, process)) return FALSE;
  // length counts characters including the NUL: "." needs length 2.
  if (!search_path || state.search_path.size() + 1 > length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(state.search_path.begin(), state.search_path.end(), search_path);
  search_path[state.search_path.size()] = u'\0';
  return TRUE;
}

BOOL SymSetSearchPathW(HANDLE process, LPCWSTR search_path) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!CheckProcess(state, process)) return FALSE;
  state.search_path = search_path ? search_path : u".";
  return TRUE;
}

BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement,
                 SYMBOL_INFO* symbol) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!CheckProcess(state, process)) return FALSE;
  if (!symbol || symbol->SizeOfStruct < sizeof(SYMBOL_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Image* image = ImageFor(state, address);
  const Symbol* match = nullptr;
  if (image) {
    // upper_bound finds the first symbol starting above the address; the walk then goes backwards
    // over the candidates.
    auto it = std::upper_bound(
        image->symbols.begin(), image->symbols.end(), address,
        [](uint64_t a, const Symbol& s) { return a < s.start; });
    // Several symbols may share a start; the nearest one that spans the
    // address wins.
    while (it != image->symbols.begin()) {
      --it;
      // A zero size counts as one byte, so a zero-sized symbol matches only its own start.
      // Example: symbol 0x1000 of size 0x20 and address 0x1010 give a match with displacement
      // 0x10.
      if (address < it->start + std::max<uint64_t>(it->size, 1)) {
        match = &*it;
        break;
      }
      // Stops once the candidates start more than 1 MiB below the address, which bounds the walk
      // over symbols that do not span it.
      if (it->start + (1u << 20) < address) break;
    }
  }
  if (!match) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  const std::string name =
      (state.options & SYMOPT_UNDNAME) ? Undecorate(match->name) : match->name;
  // Writes at most MaxNameLen - 1 characters plus a NUL: MaxNameLen 4 and name main_loop give
  // "mai" with NameLen 3; MaxNameLen 0 writes nothing.
  const size_t length =
      symbol->MaxNameLen == 0
          ? 0
          : std::min<size_t>(name.size(), symbol->MaxNameLen - 1);
  std::memcpy(symbol->Name, name.data(), length);
  if (symbol->MaxNameLen) symbol->Name[length] = '\0';
  symbol->NameLen = static_cast<ULONG>(length);
  symbol->Address = match->start;
  if (displacement) *displacement = address - match->start;
  return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE process, DWORD64, DWORD*, IMAGEHLP_LINE64*) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!CheckProcess(state, process)) return FALSE;
  SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}

BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address,
                        IMAGEHLP_MODULE64* module) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!CheckProcess(state, process)) return FALSE;
  if (!module || module->SizeOfStruct < sizeof(IMAGEHLP_MODULE64)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Image* image = ImageFor(state, address);
  if (!image) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // With no slash, rfind gives npos and npos + 1 is 0, so the whole path is kept.
  // /usr/lib/libfoo.so.1 gives ImageName libfoo.so.1 and ModuleName libfoo.
  std::string base_name = image->path.substr(image->path.rfind('/') + 1);
  std::snprintf(module->ImageName, sizeof(module->ImageName), "%s",
                base_name.c_str());
  const size_t dot = base_name.find('.');
  // The name is cut at its first dot; a name that starts with a dot is kept whole.
  if (dot != std::string::npos && dot > 0) base_name.resize(dot);
  // snprintf truncates names longer than the fixed fields and always ends them with a NUL.
  std::snprintf(module->ModuleName, sizeof(module->ModuleName), "%s",
                base_name.c_str());
  module->BaseOfImage = image->base;
  return TRUE;
}

}  // namespace win32
