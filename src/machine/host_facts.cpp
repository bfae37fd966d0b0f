#include "machine/host_facts.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "machine/cpu_ident.h"
#include "machine/paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

HostFacts g_host;

namespace {

// A 0 or 1 file as 0 or 1, anything else (or no file) as -1.
int read_flag(const char* fmt) {
  char buf[16];
  if (read_pseudo_file(buf, sizeof buf, "%s", fmt) < 0) return -1;
  if (std::strcmp(buf, "1") == 0) return 1;
  if (std::strcmp(buf, "0") == 0) return 0;
  return -1;
}

// The value of "key:" in a file of such lines (/proc/meminfo), or 0.
long read_keyed_kb(const char* file, const char* key) {
  char path[ROOTED_PATH_MAX];
  if (make_path(path, sizeof path, "%s", file) < 0) return 0;
  std::FILE* in = std::fopen(path, "re");
  if (in == nullptr) return 0;
  char line[256];
  long value = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, in)) {
    if (std::strncmp(line, key, n) != 0 || line[n] != ':') continue;
    value = parse_long(line + n + 1);
    break;
  }
  std::fclose(in);
  return value > 0 ? value : 0;
}

}  // namespace

void cpuid_hypervisor(char* out, std::size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 31))) return;  // the hypervisor-present bit
  __cpuid(0x40000000, a, b, c, d);
  char vendor[13];
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &c, 4);
  std::memcpy(vendor + 8, &d, 4);
  vendor[12] = '\0';
  // Trailing NULs and blanks are padding.
  std::size_t n = std::strlen(vendor);
  while (n > 0 && vendor[n - 1] == ' ') vendor[--n] = '\0';
  std::snprintf(out, cap, "%s", vendor);
#endif
}

void read_host_facts(HostFacts& h, int first_cpu, bool anonymous) {
  h = HostFacts{};
  if (!anonymous && read_pseudo_file(h.host, sizeof h.host, "/proc/sys/kernel/hostname") < 0) h.host[0] = '\0';
  if (read_pseudo_file(h.kernel, sizeof h.kernel, "/proc/sys/kernel/osrelease") < 0) h.kernel[0] = '\0';
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(h.started_utc, sizeof h.started_utc, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    h.started_utc[0] = '\0';
  if (read_pseudo_file(h.governor, sizeof h.governor, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_governor",
                       first_cpu) < 0)
    h.governor[0] = '\0';
  // Boost as cpufreq reports it, or as intel_pstate's no_turbo reports its opposite.
  h.boost = read_flag("/sys/devices/system/cpu/cpufreq/boost");
  if (h.boost < 0) {
    const int no_turbo = read_flag("/sys/devices/system/cpu/intel_pstate/no_turbo");
    h.boost = no_turbo < 0 ? -1 : 1 - no_turbo;
  }
  h.smt = read_flag("/sys/devices/system/cpu/smt/active");
  CpuinfoFacts facts;
  if (read_cpuinfo(&facts)) std::snprintf(h.microcode, sizeof h.microcode, "%s", facts.microcode);
  // Xen and some others say so under /sys; any other hypervisor through CPUID.
  if (read_pseudo_file(h.hypervisor, sizeof h.hypervisor, "/sys/hypervisor/type") <= 0)
    cpuid_hypervisor(h.hypervisor, sizeof h.hypervisor);
  h.mem_total_kb = read_keyed_kb("/proc/meminfo", "MemTotal");
}
