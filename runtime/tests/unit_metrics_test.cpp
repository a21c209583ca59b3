// The collector parsers against output captured from real Linux servers (procfs, df -P, ps,
// systemctl list-units, ip, ss).
#include "base/json.hpp"
#include "src/metrics.hpp"
#include "src/remote_exec.hpp"

#include <gtest/gtest.h>

using kv::Json;

namespace {

// A metrics script run on a Debian 12 server, cut down to a few lines per section.
const char* const kDebianOutput =
    "__CPU1__\n"
    "cpu  1235219 0 357130 1181804 1103 0 1903 0 0 0\n"
    "__MEM__\n"
    "MemTotal:       24682132 kB\n"
    "MemFree:        19075216 kB\n"
    "MemAvailable:   23529652 kB\n"
    "Buffers:            8236 kB\n"
    "HugePages_Total:       0\n"
    "__LOAD__\n"
    "0.15 0.10 0.05 1/188 5304\n"
    "__UPTIME__\n"
    "3500.06 11818.16\n"
    "__DISK__\n"
    "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
    "/dev/vda         264212084 21334992  79002196      22% /\n"
    "__NET__\n"
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 826387105   55375    0    0    0     0          0         0 826387105   55375    0    0    0     0       0          0\n"
    "  eth0: 21486015    1133    0    0    0     0          0         0    82149    1141    0    0    0     0       0          0\n"
    "  ens4:1000 2 0 0 0 0 0 0 500 1 0 0 0 0 0 0\n"
    "__PROCS__\n"
    "  PID COMMAND         %CPU %MEM\n"
    " 5292 sshd            56.8  0.0\n"
    "  812 postgres         3.1  2.4\n"
    "__SERVICES__\n"
    "\u25CF nginx.service loaded failed failed A high performance web server and a reverse proxy server\n"
    "cron.service      loaded active running Regular background program processing daemon\n"
    "nginx.service     loaded active running A high performance web server and a reverse proxy server\n"
    "__CPU2__\n"
    "cpu  1235319 0 357180 1181854 1103 0 1903 0 0 0\n";

TEST(SectionData, CutsAtMarkerLines) {
  struct Case {
    std::string text;
    kv::SectionMap want;
  } cases[] = {
      {"a\n__X__\nb\nc\n__Y__\n", {{"", "a\n"}, {"X", "b\nc\n"}, {"Y", "\n"}}},
      // A marker without a line after it, at the very end: the section exists and is empty.
      {"__X__", {{"X", ""}}},
      // Repeated names continue; "__" names the empty section; CR stays in its line.
      {"__X__\n1\r\n__\nz\n__X__\n2", {{"X", "1\r\n2\n"}, {"", "z\n"}}},
      // "_" alone and "__a" are not markers; "____B___" is.
      {"_\n__a\n____B___\nq", {{"", "_\n__a\n"}, {"B", "q\n"}}},
  };
  for (auto& c : cases) EXPECT_EQ(kv::sectionData(c.text), c.want) << c.text;
}

TEST(Number, AcceptsFiniteDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"12.5", 12.5}, {"-3", -3.0}, {"+4", 4.0}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0}, {"2E-1", 0.2},
      {"", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e400", std::nullopt},
      {"0x10", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1e", std::nullopt},
      {"22%", std::nullopt}, {".", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(kv::number(c.text), c.want) << c.text;
}

TEST(CPUTotals, SumsEightColumnsAndIdlePlusIowait) {
  auto t = kv::cpuTotals("cpu  1235219 0 357130 1181804 1103 0 1903 0 99 99");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 1235219u + 357130 + 1181804 + 1103 + 1903);  // guest columns not read
  EXPECT_EQ(t->idle, 1181804u + 1103);
  auto four = kv::cpuTotals("cpu 1 2 3 4");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->idle, 4u);
  for (const char* bad : {"cpu 1 2 3", "cpu0 1 2 3 4 5", "cpu 1 2 x 4 5", "cpu 1 2 -3 4 5", "", "intr 1 2 3 4"})
    EXPECT_FALSE(kv::cpuTotals(bad)) << bad;
}

TEST(ParseMetrics, ReadsEveryMemberOfARealServer) {
  Json j = kv::parseMetrics(kDebianOutput);
  EXPECT_EQ(j["available"], true);
  EXPECT_FALSE(j.contains("error"));
  // Busy 150 of 200 jiffies (idle +50).
  EXPECT_DOUBLE_EQ(j["cpuPercent"].get<double>(), 75.0);
  EXPECT_EQ(j["memoryTotal"].get<double>(), 24682132.0 * 1024);
  EXPECT_EQ(j["memoryUsed"].get<double>(), (24682132.0 - 23529652.0) * 1024);
  EXPECT_EQ(j["load"], "0.15 0.10 0.05");
  EXPECT_EQ(j["uptime"].get<double>(), 3500.06);
  EXPECT_EQ(j["diskUsedPercent"].get<double>(), 22.0);
  EXPECT_EQ(j["networkRxBytes"].get<uint64_t>(), 21486015u + 1000);
  EXPECT_EQ(j["networkTxBytes"].get<uint64_t>(), 82149u + 500);
  EXPECT_EQ(kv::encodeJSON(j["processes"]).value(),
            R"([{"pid":5292,"name":"sshd","cpuPercent":56.8,"memoryPercent":0},)"
            R"({"pid":812,"name":"postgres","cpuPercent":3.1,"memoryPercent":2.4}])");
  // The failed listing comes first; nginx appears once, as failed.
  EXPECT_EQ(kv::encodeJSON(j["services"]).value(),
            R"([{"name":"nginx.service","status":"failed","subState":"failed"},)"
            R"({"name":"cron.service","status":"active","subState":"running"}])");
  // Members in the order of the record.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "cpuPercent", "memoryTotal", "memoryUsed", "load", "uptime",
                                            "diskUsedPercent", "networkRxBytes", "networkTxBytes", "processes",
                                            "services"}));
}

TEST(ParseMetrics, LeavesOutWhatCannotBeRead) {
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {"__CPU1__\ncpu 100 0 100 800 0 0 0 0\n__CPU2__\ncpu 150 0 150 850 50 0 0 0\n",
       R"({"available":true,"cpuPercent":50})"},
      {"__CPU1__\ncpu 100 0 100 800 0 0 0 0\n__CPU2__\ncpu 100 0 100 800 0 0 0 0\n__LOAD__\n1 2 3\n",
       R"({"available":true,"load":"1 2 3"})"},
      {"__CPU1__\ncpu 100 0 x 800 0\n__CPU2__\ncpu 150 0 150 850 50\n__UPTIME__\n5\n",
       R"({"available":true,"uptime":5})"},
      // Idle that went backwards (counter reset) gives no share.
      {"__CPU1__\ncpu 100 0 100 800\n__CPU2__\ncpu 300 0 100 700\n__UPTIME__\n1\n", R"({"available":true,"uptime":1})"},
      {"__MEM__\nMemTotal:       2048 kB\nMemAvailable:    512 kB\n",
       R"({"available":true,"memoryTotal":2097152,"memoryUsed":1572864})"},
      {"__MEM__\nMemTotal: 2048 kB\n", R"({"available":true,"memoryTotal":2097152})"},
      {"__MEM__\nMemTotal: 2048 kB\nMemAvailable: 4096 kB\n", R"({"available":true,"memoryTotal":2097152})"},
      {"__MEM__\nMemTotal: 1 kB\nMemTotal: 2 kB\nMemFree: -1 kB\n", R"({"available":true,"memoryTotal":2048})"},
      {"__LOAD__\n0.15 0.10\n__UPTIME__\n-1 2\n", R"({"available":false,"error":"The server did not provide readable Linux metrics"})"},
      // Only data lines of df count; the last one wins.
      {"__DISK__\nFilesystem 1024-blocks Used Available Capacity Mounted on\n/dev/a 1 1 1 10% /\n/dev/b 1 1 1 40% /\n",
       R"({"available":true,"diskUsedPercent":40})"},
      {"__NET__\n    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", R"({"available":false,"error":"The server did not provide readable Linux metrics"})"},
      {"__NET__\neth0:1 2 3 4 5 6 7 8 9\nwlan0: 5 6 7\n", R"({"available":true,"networkRxBytes":1,"networkTxBytes":9})"},
      {"", R"({"available":false,"error":"The server did not provide readable Linux metrics"})"},
      {"__UNSUPPORTED__\n__UPTIME__\n5\n",
       R"({"available":false,"error":"Linux /proc metrics are supported in this version; this remote OS is unavailable"})"},
  };
  for (auto& c : cases) EXPECT_EQ(kv::encodeJSON(kv::parseMetrics(c.output)).value(), c.want) << c.output;
}

TEST(ParseMetrics, ProcessListing) {
  std::string out = "__PROCS__\n  PID COMMAND         %CPU %MEM\n   42 my daemon 12.5 3.0\n    0 swapper 1 1\n"
                    "   43 bad x 1\n   44 neg -1 1\n";
  for (int i = 1; i <= 9; ++i) out += std::to_string(100 + i) + " worker " + std::to_string(10 - i) + " 0.1\n";
  Json procs = kv::parseMetrics(out)["processes"];
  ASSERT_EQ(procs.size(), 8u);
  EXPECT_EQ(kv::encodeJSON(procs[0]).value(), R"({"pid":42,"name":"my daemon","cpuPercent":12.5,"memoryPercent":3})");
  EXPECT_EQ(procs[7]["pid"], 107);
}

TEST(ParseMetrics, ServiceListing) {
  std::string out =
      "__SERVICES__\n"
      "\u25CF pg.service loaded failed failed PostgreSQL\n"
      "\u00D7 redis.service loaded failed failed Redis\n"
      "short.service loaded active\n"
      "cups.socket loaded active running CUPS\n"
      "\u25CB idle.service loaded inactive dead Idle\n"
      "pg.service loaded active running PostgreSQL\n";
  EXPECT_EQ(kv::encodeJSON(kv::parseMetrics(out)["services"]).value(),
            R"([{"name":"pg.service","status":"failed","subState":"failed"},)"
            R"({"name":"redis.service","status":"failed","subState":"failed"},)"
            R"({"name":"idle.service","status":"inactive","subState":"dead"}])");
}

TEST(ParseNetwork, KeepsTheListingsThatArrived) {
  const std::string ip = "lo               UNKNOWN        127.0.0.1/8 ::1/128 \n"
                         "eth0             UP             192.0.2.2/24 fe80::fc:ff:fe00:1/64 \n";
  const std::string ss = "Netid State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n"
                         "tcp   LISTEN 0      128        127.0.0.1:30257      0.0.0.0:*    \n";
  const std::string route = "default via 192.0.2.1 dev eth0 \n192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.2 \n";
  Json all = kv::parseNetwork("__INTERFACES__\n" + ip + "__PORTS__\n" + ss + "__ROUTES__\n" + route);
  EXPECT_EQ(all["available"], true);
  EXPECT_EQ(all["interfaces"], ip.substr(0, ip.size() - 2));
  EXPECT_EQ(all["ports"], ss.substr(0, ss.size() - 5));
  EXPECT_EQ(all["routes"], route.substr(0, route.size() - 2));
  EXPECT_FALSE(all.contains("error"));

  EXPECT_EQ(kv::encodeJSON(kv::parseNetwork("__INTERFACES__\n__PORTS__\n" + ss + "__ROUTES__\n  \n")).value(),
            R"({"available":true,"ports":)" + kv::encodeJSON(Json(ss.substr(0, ss.size() - 5))).value() + "}");
  EXPECT_EQ(kv::encodeJSON(kv::parseNetwork("__INTERFACES__\n__PORTS__\n__ROUTES__\n")).value(),
            R"({"available":false,"error":"No supported network inspection commands are available on the server"})");
}

TEST(BoundedBuffer, KeepsTheFirstMebibyteAndReportsEverythingWritten) {
  kv::boundedBuffer b;
  const std::string chunk(1000 * 1000, 'a');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Write(chunk), chunk.size());
  std::string kept = b.String();
  EXPECT_EQ(kept.size(), kv::kCollectorStreamBytes);
  EXPECT_EQ(kept.find_first_not_of('a'), std::string::npos);

  // A stream cut inside a two-byte character ends in one U+FFFD.
  kv::boundedBuffer cut;
  cut.Write(std::string(kv::kCollectorStreamBytes - 1, 'x'));
  cut.Write("\xD0\x96 more");
  std::string text = cut.String();
  EXPECT_EQ(text.substr(text.size() - 4), "x\xEF\xBF\xBD");
}

}  // namespace
