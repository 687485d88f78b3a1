// replay_main.cpp: runs a fuzz target once over every file of the corpus directories (or the
// single files) given, for builds without libFuzzer. Files are taken in name order so that a
// failure names the same input every time.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static bool ReadInput(const std::string &path, std::string *bytes)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    bytes->clear();
    char chunk[8192];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->append(chunk, got);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

static void CollectInputs(const std::string &path, std::vector<std::string> *inputs)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: %s: no such file or directory\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        inputs->push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        fprintf(stderr, "replay: cannot read the directory %s\n", path.c_str());
        exit(2);
    }
    std::vector<std::string> names;
    for (struct dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string name = e->d_name;
        if (name[0] == '.')
            continue;
        std::string full = path + "/" + name;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(full);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    inputs->insert(inputs->end(), names.begin(), names.end());
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++)
        CollectInputs(argv[i], &inputs);
    if (inputs.empty()) {
        fprintf(stderr, "replay: no input found\n");
        return 2;
    }
    std::string bytes;
    for (const std::string &input : inputs) {
        if (!ReadInput(input, &bytes)) {
            fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 2;
        }
        // A failure stops in the target; the name says which input it was.
        fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
        // A buffer of exactly the input's size, as libFuzzer gives, so that a read past its
        // end is seen; new[0] is a valid pointer for the empty input.
        uint8_t *data = new uint8_t[bytes.size()];
        memcpy(data, bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(data, bytes.size());
        delete[] data;
    }
    printf("replay: %zu inputs, no failure\n", inputs.size());
    return 0;
}
