#pragma once
// --report FILE... [-o OUT.html]: a page that a browser shows without a network, built from saved
// runs: one run's verdict, index, machine and every round as charts and tables; two runs as the
// comparison of --compare; three or more, or a folder, as the fleet report of --fleet.

// Writes the page to out_path (standard output when null). Returns 0 when the page is written
// (whatever it finds: the page says it), or 1 with a one-line reason on standard error (a file
// that cannot be read names itself and its line, as --compare and --fleet do).
int run_report(char* const* args, int count, const char* out_path);
