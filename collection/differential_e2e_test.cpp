// SPDX-License-Identifier: MIT
// The same files give the same finds however they are kept: a seeded
// random tree with planted signatures (at chunk edges, at a file's very
// end, in programs and in files the standard masks pass over) is scanned
// as a folder and packed into every form the Debian tools write here (ZIP
// stored and deflated, tar plain and compressed, cpio newc, odc and binary,
// ISO with Rock Ridge and Joliet names or Joliet alone, 7z solid and
// stored, CAB) and LZH as the kit's fixture writes it, and nested two and three levels
// deep; each form must give the folder's finds (member paths as the tree's
// paths) and the same count of files tested. DIFFERENTIAL_SEEDS=N in the
// environment runs N seeds instead of three.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "sigdb/database.h"

namespace {

using collection_test::RealPath;
using collection_test::Signature;
using image_test::Quote;
using image_test::Shell;
using nlohmann::json;
using platform::testing::ScratchDir;

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("{ " + command + "; } </dev/null 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// A random tree below "tree" in d: a few folders, programs and other files
// of random bytes, some with a signature planted where a scan's blocks meet
// or at the very end. Returns each file's path below "tree" and bytes.
std::vector<std::pair<std::string, std::string>> MakeTree(const ScratchDir& d, unsigned seed) {
  std::vector<std::pair<std::string, std::string>> made;
  std::mt19937 random(seed);
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const std::string signature = Signature("Syslock Virus");
  const char* extensions[] = {".com", ".exe", ".txt", ".ovl"};
  const int files = 8 + static_cast<int>(below(8));
  for (int f = 0; f < files; ++f) {
    std::string dir = "tree";
    for (unsigned depth = below(4); depth > 0; --depth) dir += "/d" + std::to_string(below(3));
    const char* extension = extensions[below(4)];
    std::string bytes(below(70000), '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0x7F);  // no accidental signature bytes above 7F
    if (below(2) == 0) {
      const std::size_t edges[] = {4096, 32768, 65536};
      std::size_t at = 0;
      switch (below(3)) {
        case 0: at = edges[below(3)] - below(static_cast<unsigned>(signature.size())); break;  // across an edge
        case 1: at = bytes.size(); break;                                                      // at the end
        default: at = below(static_cast<unsigned>(bytes.size()) + 1);
      }
      at = std::min(at, bytes.size());
      bytes.insert(at, signature);
    }
    const std::string path = dir + "/f" + std::to_string(f) + extension;
    d.WriteFile(path, bytes);
    made.emplace_back(path.substr(5), bytes);
  }
  return made;
}

struct Form {
  const char* name;     // the form's file
  const char* command;  // makes it, run in the scratch folder
};

// Each form's finds ("member path: virus") and files tested.
struct Seen {
  std::set<std::string> finds;
  long long tested = 0;
};

TEST(Differential, EveryFormGivesTheFolderFinds) {
  const std::vector<Form> forms = {
      {"deflated.zip", "cd tree && zip -q -r -9 ../deflated.zip ."},
      {"stored.zip", "cd tree && zip -q -r -0 ../stored.zip ."},
      {"plain.tar", "bsdtar -cf plain.tar -C tree ."},
      {"gz.tar.gz", "bsdtar -czf gz.tar.gz -C tree ."},
      {"bz2.tar.bz2", "bsdtar -cjf bz2.tar.bz2 -C tree ."},
      {"xz.tar.xz", "bsdtar -cJf xz.tar.xz -C tree ."},
      {"newc.cpio", "bsdtar --format=newc -cf newc.cpio -C tree ."},
      {"odc.cpio", "bsdtar --format=odc -cf odc.cpio -C tree ."},
      {"bin.cpio", "bsdtar --format=bin -cf bin.cpio -C tree ."},
      {"rock.iso", "genisoimage -quiet -R -J -o rock.iso tree"},
      {"joliet.iso", "genisoimage -quiet -J -o joliet.iso tree"},
      {"solid.7z", "bsdtar --format=7zip -cf solid.7z -C tree ."},
      {"stored.7z", "bsdtar --format=7zip --options 7zip:compression=store -cf stored.7z -C tree ."},
      {"tree.cab", "cd tree && gcab -c ../tree.cab $(find . -type f | sed 's|^./||' | sort)"},
      {"two.zip", "mkdir -p n2 && bsdtar -cf n2/tree.tar -C tree . && cd n2 && zip -q ../two.zip tree.tar"},
      {"three.iso",
       "mkdir -p n3/mid && (cd tree && zip -q -r ../n3/tree.zip .) && bsdtar -czf n3/mid/inner.tgz -C n3 tree.zip && "
       "genisoimage -quiet -R -o three.iso n3/mid"},
  };
  // Three seeds here; DIFFERENTIAL_SEEDS=N runs seeds 1 to N (a longer hunt).
  const char* more = std::getenv("DIFFERENTIAL_SEEDS");
  const unsigned seeds = more && std::atoi(more) > 0 ? static_cast<unsigned>(std::atoi(more)) : 3u;
  std::size_t folderFinds = 0;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    ScratchDir d;
    const auto made = MakeTree(d, seed);
    // LZH as DOS archivers wrote it: level-0 headers, "\" between folders.
    archive_test::LzhBuilder lzh;
    for (const auto& [path, bytes] : made) {
      std::string dosName = path;
      for (char& c : dosName)
        if (c == '/') c = '\\';
      lzh.Add(dosName, bytes);
    }
    d.WriteFile("tree.lzh", lzh.Build());
    std::string paths = Quote(RealPath(d.HostPath("tree"))) + " " + Quote(RealPath(d.HostPath("tree.lzh")));
    for (const Form& f : forms) {
      Shell("cd " + Quote(d.Path()) + " && " + f.command);
      paths += " " + Quote(RealPath(d.HostPath(f.name)));
    }
    const std::string out =
        Output("'" COLLECTION_BINARY "' --scanner '" ZENTROVA_BINARY "' --keep-going --json - " + paths);
    const std::string root = RealPath(d.Path()) + "/";
    std::map<std::string, Seen> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const json j = json::parse(line);
      const std::string item = j["item"];
      const std::string form = item.substr(root.size(), item.find('/', root.size()) - root.size());
      EXPECT_NE(j["status"], "error") << line;
      Seen& s = seen[form];
      s.tested += j["tested"].get<long long>();
      for (const json& find : j["finds"]) {
        std::string host = find["host"];
        const std::size_t cut = host.rfind("//");
        // A member's own path, or a folder file's path below "tree/".
        host = cut != std::string::npos ? host.substr(cut + 2) : host.substr(root.size() + 5);
        for (char& c : host)
          if (c == '\\') c = '/';  // LZH and CAB members name their folders as DOS did
        s.finds.insert(host + ": " + find["virus"].get<std::string>());
      }
    }
    const Seen& folder = seen["tree"];
    folderFinds += folder.finds.size();
    std::vector<std::string> names{"tree.lzh"};
    for (const Form& f : forms) names.push_back(f.name);
    for (const std::string& name : names) {
      EXPECT_EQ(seen[name].finds, folder.finds) << "seed " << seed << ", " << name;
      EXPECT_EQ(seen[name].tested, folder.tested) << "seed " << seed << ", " << name;
    }
  }
  EXPECT_GT(folderFinds, 0u);  // the seeds do plant what the scanner finds
}

}  // namespace
