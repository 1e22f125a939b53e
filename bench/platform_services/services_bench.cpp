// Profile reads parse their file afresh; registry reads reuse a parsed hive while its file is
// unchanged. These measure both for files of the sizes the agent uses (a reload reads some
// thirty keys of Config.ini) and for hives far larger than it writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/profile.h"
#include "platform/registry.h"

namespace {

using namespace platform;

std::string TempFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/velmora-bench-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return folder;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string ConfigFile(int keysPerSection) {
  std::string path = TempFolder() + "/Config.ini";
  std::string text;
  for (const char* section : {"Operation", "Backend Server", "Proxy Server", "URLFilter"}) {
    text += std::string("[") + section + "]\n";
    for (int i = 0; i < keysPerSection; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i * 37) + "\n";
    text += "\n";
  }
  WriteText(path, text);
  return path;
}

void BM_ProfileGetString(benchmark::State& state) {
  std::string path = ConfigFile(static_cast<int>(state.range(0)));
  char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetPrivateProfileStringA("URLFilter", "Key3", "", buffer, sizeof buffer, path.c_str()));
  }
}
BENCHMARK(BM_ProfileGetString)->Arg(8)->Arg(64);

void BM_ProfileWriteString(benchmark::State& state) {
  std::string path = ConfigFile(8);
  int value = 0;
  for (auto _ : state) {
    WritePrivateProfileStringA("Operation", "Key1", std::to_string(++value).c_str(), path.c_str());
  }
}
BENCHMARK(BM_ProfileWriteString);

std::string HiveText(int64_t keys) {
  std::string text = "Windows Registry Editor Version 5.00\n";
  for (int64_t key = 0; key < keys; ++key) {
    text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + std::to_string(key) + "]\n";
    for (int value = 0; value < 8; ++value) text += "\"Value" + std::to_string(value) + "\"=dword:0000001a\n";
  }
  return text;
}

// A query of a hive that has not changed for a while: the parsed hive is reused.
void BM_RegistryQuery(benchmark::State& state) {
  std::string hive = TempFolder() + "/registry.reg";
  ::setenv("VELMORA_REGISTRY", hive.c_str(), 1);
  WriteText(hive, HiveText(state.range(0)));
  const struct timespec settled[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, hive.c_str(), settled, 0);
  // The change time cannot be set back; it has to age.
  ::sleep(2);
  RegKey key;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bench\\Key0", 0, KEY_READ, &key);
  for (auto _ : state) {
    uint32_t number = 0, size = sizeof number;
    benchmark::DoNotOptimize(RegQueryValueExW(key, u"Value7", nullptr, nullptr, reinterpret_cast<uint8_t*>(&number), &size));
  }
}
BENCHMARK(BM_RegistryQuery)->Arg(4)->Arg(64)->Arg(1000)->Arg(10000)->Arg(40000);

// What a query of a hive just changed costs: one parse, linear in the hive's size.
void BM_RegistryParse(benchmark::State& state) {
  std::string text = HiveText(state.range(0));
  for (auto _ : state) {
    RegistryHive hive;
    benchmark::DoNotOptimize(ParseRegistryHive(text, &hive));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RegistryParse)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A write rewrites the whole hive.
void BM_RegistryWrite(benchmark::State& state) {
  std::string hive = TempFolder() + "/registry-write.reg";
  ::setenv("VELMORA_REGISTRY", hive.c_str(), 1);
  WriteText(hive, HiveText(state.range(0)));
  RegKey key;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bench\\Key0", 0, KEY_ALL_ACCESS, &key);
  uint32_t number = 0;
  for (auto _ : state) {
    ++number;
    RegSetValueExW(key, u"Value7", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&number), sizeof number);
  }
}
BENCHMARK(BM_RegistryWrite)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
