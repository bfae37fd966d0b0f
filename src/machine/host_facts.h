#pragma once
// What sets one machine apart from its twins, recorded with every run so that runs of many
// machines can be told apart: its name, kernel, frequency policy, boost, SMT, microcode,
// hypervisor and memory. Every value is read from a file under the path root; a file that is
// missing or unreadable gives the value "unknown" ("" or -1), never an error.
#include <cstddef>

struct HostFacts {
  char host[65];          // the node name; empty with --anonymous
  char started_utc[24];   // "2026-12-11T13:40:05Z"
  char kernel[65];        // the kernel release
  char governor[32];      // of the first bench CPU's cpufreq policy; "" without cpufreq
  int boost;              // 1 on, 0 off, -1 unknown
  int smt;                // 1 active, 0 not, -1 unknown
  char microcode[32];     // "" when cpuinfo names none
  char hypervisor[32];    // "" on bare metal
  long mem_total_kb;      // 0 when unknown
};

extern HostFacts g_host;

// Reads the facts of this machine, its first bench CPU being first_cpu, into h.
void read_host_facts(HostFacts& h, int first_cpu, bool anonymous);
// The vendor text of CPUID leaf 0x40000000 when the CPU says it runs under a hypervisor, else ""
// (and always "" off x86).
void cpuid_hypervisor(char* out, std::size_t cap);
