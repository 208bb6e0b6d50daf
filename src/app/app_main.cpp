#include "app/app_main.hpp"

#include <signal.h>

#include <cstdio>

#include "base/console.hpp"
#include "base/paths.hpp"

namespace orbelo {

int app_main(const std::vector<std::string>&) {
    install_console_tee();
    auto data_dir = get_app_data_dir();
    std::printf("🚀 [MAIN] Orbelo démarré (données: %s)\n", data_dir.c_str());
    std::fflush(stdout);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    std::printf("👋 [MAIN] Arrêt\n");
    flush_console_tee();
    return 0;
}

}  // namespace orbelo
