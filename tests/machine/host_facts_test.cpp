#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "events/event_reader.h"
#include "events/ndjson.h"
#include "machine/host_facts.h"
#include "run/config.h"
#include "temp_tree.h"

namespace {

// Each fact from its file, each missing file as "unknown", and the boost from either of its two
// sources.
TEST(HostFacts, EachFromItsFileOrUnknown) {
  {
    TempTree t;
    ASSERT_TRUE(t.ok());
    t.write("/proc/sys/kernel/hostname", "node-07\n");
    t.write("/proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
    t.write("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "performance\n");
    t.write("/sys/devices/system/cpu/cpufreq/boost", "0\n");
    t.write("/sys/devices/system/cpu/smt/active", "1\n");
    t.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nmicrocode\t: 0xa0011d5\n\nprocessor\t: 1\n"
                             "microcode\t: 0xffffff\n");
    t.write("/sys/hypervisor/type", "xen\n");
    t.write("/proc/meminfo", "MemFree:         1000 kB\nMemTotal:       65843212 kB\n");
    HostFacts h;
    read_host_facts(h, 3, false);
    EXPECT_STREQ(h.host, "node-07");
    EXPECT_STREQ(h.kernel, "6.1.0-28-amd64");
    EXPECT_STREQ(h.governor, "performance");
    EXPECT_EQ(h.boost, 0);
    EXPECT_EQ(h.smt, 1);
    EXPECT_STREQ(h.microcode, "0xa0011d5");
    EXPECT_STREQ(h.hypervisor, "xen");
    EXPECT_EQ(h.mem_total_kb, 65843212);
    EXPECT_EQ(std::strlen(h.started_utc), 20u);
    EXPECT_EQ(h.started_utc[19], 'Z');
    read_host_facts(h, 3, true);  // --anonymous
    EXPECT_STREQ(h.host, "");
    // intel_pstate says the opposite: no_turbo 1 is boost off.
    t.write("/sys/devices/system/cpu/cpufreq/boost", "");
    t.write("/sys/devices/system/cpu/intel_pstate/no_turbo", "1\n");
    read_host_facts(h, 3, false);
    EXPECT_EQ(h.boost, 0);
    t.write("/sys/devices/system/cpu/intel_pstate/no_turbo", "0\n");
    read_host_facts(h, 3, false);
    EXPECT_EQ(h.boost, 1);
  }
  TempTree empty;
  ASSERT_TRUE(empty.ok());
  HostFacts h;
  read_host_facts(h, 0, false);
  EXPECT_STREQ(h.host, "");
  EXPECT_STREQ(h.kernel, "");
  EXPECT_STREQ(h.governor, "");
  EXPECT_EQ(h.boost, -1);
  EXPECT_EQ(h.smt, -1);
  EXPECT_STREQ(h.microcode, "");
  char cpuid[32];
  cpuid_hypervisor(cpuid, sizeof cpuid);  // without the file, what the CPU says (nothing on bare metal)
  EXPECT_STREQ(h.hypervisor, cpuid);
  EXPECT_EQ(h.mem_total_kb, 0);
}

// A hostile value read from a file reaches the start event escaped, and the event still parses
// and reads back as the text it was.
TEST(HostFacts, HostileValuesAreEscapedInTheStartEvent) {
  TempTree t;
  ASSERT_TRUE(t.ok());
  t.write("/proc/sys/kernel/hostname", "evil\"},\"x\":\\\x1b[2J");
  t.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "perf\"ormance");
  read_host_facts(g_host, 0, false);
  reset_config();
  g_config.ui = UI_JSON;
  testing::internal::CaptureStdout();
  emit_start();
  std::string line = testing::internal::GetCapturedStdout();
  reset_config();
  ASSERT_FALSE(line.empty());
  line.pop_back();  // the newline
  EXPECT_TRUE(json_object_valid(line)) << line;
  DashModel m{};
  dash_handle_line(m, line, 0.0);
  EXPECT_TRUE(m.facts_recorded);
  EXPECT_STREQ(m.host, "evil\"},\"x\":\\[2J");  // the escape character is dropped, the rest kept
  EXPECT_STREQ(m.governor, "perf\"ormance");
  g_host = HostFacts{};
}

}  // namespace
