// Cost of a log message: one suppressed by its level (a comparison, no
// lock), and one written to a log file (lock, open, append, close).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "daemon/log.h"

namespace {

void BM_log_suppressed(benchmark::State& st) {
    debuglevel = 0;
    for (auto _ : st) log_printf(8, "adding <%s> %d %d\n", "name", 1, 2);
}
BENCHMARK(BM_log_suppressed);

void BM_log_to_file(benchmark::State& st) {
    char dir[] = "/tmp/rovad-logbench-XXXXXX";
    if (!mkdtemp(dir)) {
        st.SkipWithError("mkdtemp");
        return;
    }
    logfile = std::string(dir) + "/rovad.log";
    debuglevel = 9;
    if (log_mutex == 0 && DosCreateMutexSem(nullptr, &log_mutex, 0, false) != 0) {
        st.SkipWithError("mutex");
        return;
    }
    for (auto _ : st) log_printf(1, "Client request %d rc %d resprc %d resplength %d\n", 5, 0, 0, 0);
    unlink(logfile.c_str());
    rmdir(dir);
    logfile.clear();
}
BENCHMARK(BM_log_to_file);

}  // namespace
