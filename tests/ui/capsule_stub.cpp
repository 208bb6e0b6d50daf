// Stand-in capsule child: appends every input line to a file. With a gate file, it stops
// reading after the first line until that file exists.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string out_path = argv[1];
    const std::string gate = argc > 2 ? argv[2] : "";
    std::string line;
    bool first = true;
    while (std::getline(std::cin, line)) {
        {
            std::ofstream out(out_path, std::ios::app);
            out << line << '\n';
        }
        // The stall is what the case checks: this child reads nothing more until the case
        // opens the gate, however long that takes.
        if (first && !gate.empty())
            while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        first = false;
    }
    return 0;
}
