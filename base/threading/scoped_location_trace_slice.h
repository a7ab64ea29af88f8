// A trace slice in category "base" that carries the source location of the
// code that opened it; the restriction and blocking scopes use it. Keeps the
// trace headers out of the many files that open blocking scopes.
#ifndef BASE_THREADING_SCOPED_LOCATION_TRACE_SLICE_H_
#define BASE_THREADING_SCOPED_LOCATION_TRACE_SLICE_H_

namespace base {

class Location;

namespace internal {

class [[nodiscard]] ScopedLocationTraceSlice {
 public:
  // |name| must outlive the slice (a literal).
  ScopedLocationTraceSlice(const char* name, const Location& location);
  ScopedLocationTraceSlice(const ScopedLocationTraceSlice&) = delete;
  ScopedLocationTraceSlice& operator=(const ScopedLocationTraceSlice&) =
      delete;
  ~ScopedLocationTraceSlice();

 private:
  // Whether tracing recorded the beginning, so that the end matches it.
  bool began_ = false;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_THREADING_SCOPED_LOCATION_TRACE_SLICE_H_
