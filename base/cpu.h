// The processor's identity and features, probed once when constructed.
#ifndef BASE_CPU_H_
#define BASE_CPU_H_

#include <string>

namespace base {

// A field keeps its default when the probe does not reach the leaf that sets it, so false or 0 can
// mean either absent or not probed.
class CPU {
 public:
  // The full probe.
  CPU();
  // The compact probe of the tick clock: identity, the leaf-1 and leaf-7
  // flags without AVX-512, AVX-VNNI and PCLMUL, the time-stamp counter and
  // the hypervisor bit.
  static CPU CreateNoAllocation();

  // The raw EAX of leaf 1; 0 when leaf 0 reports no standard leaves.
  int signature() const { return signature_; }
  // Bits 12 and 13 of the signature.
  int type() const { return type_; }
  // Base family, or extended family plus 15 when the base is 0xF; 0 in the compact probe.
  int family() const { return family_; }
  // Combines the extended and base models for family 0xF and for Intel's family 6, else the base
  // model alone.
  int model() const { return model_; }
  int stepping() const { return stepping_; }
  int extended_model() const { return ext_model_; }
  // Nonzero only when the base family is 0xF.
  int extended_family() const { return ext_family_; }
  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_popcnt() const { return has_popcnt_; }
  bool has_avx() const { return has_avx_; }
  bool has_fma3() const { return has_fma3_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_avx_vnni() const { return has_avx_vnni_; }
  bool has_avx512_f() const { return has_avx512_f_; }
  bool has_avx512_bw() const { return has_avx512_bw_; }
  bool has_avx512_vnni() const { return has_avx512_vnni_; }
  bool has_pclmul() const { return has_pclmul_; }
  bool has_aesni() const { return has_aesni_; }
  bool has_pku() const { return has_pku_; }
  bool has_non_stop_time_stamp_counter() const {
    return has_non_stop_time_stamp_counter_;
  }
  bool is_running_in_vm() const { return is_running_in_vm_; }
  // Empty in the compact probe, "unknown" when leaf 0 reports no standard leaves.
  const std::string& vendor_name() const { return vendor_name_; }
  // Empty in the compact probe or when the extended leaves stop below 0x80000004.
  const std::string& cpu_brand() const { return brand_; }

 private:
  explicit CPU(bool full);
  // Runs every CPUID query; the full flag gates strings, family, model and the rarer flags.
  void Initialize(bool full);

  int signature_ = 0;
  int type_ = 0;
  int family_ = 0;
  int model_ = 0;
  int stepping_ = 0;
  int ext_model_ = 0;
  int ext_family_ = 0;
  bool has_mmx_ = false;
  bool has_sse_ = false;
  bool has_sse2_ = false;
  bool has_sse3_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_popcnt_ = false;
  bool has_avx_ = false;
  bool has_fma3_ = false;
  bool has_avx2_ = false;
  bool has_avx_vnni_ = false;
  bool has_avx512_f_ = false;
  bool has_avx512_bw_ = false;
  bool has_avx512_vnni_ = false;
  bool has_pclmul_ = false;
  bool has_aesni_ = false;
  bool has_pku_ = false;
  bool has_non_stop_time_stamp_counter_ = false;
  bool is_running_in_vm_ = false;
  std::string vendor_name_;
  std::string brand_;
};

}  // namespace base

#endif  // BASE_CPU_H_
