// SPDX-License-Identifier: MIT
// 8.3 names: validity, mask forms, and the generated short names.
#include "platform/text/shortname.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dos::shortname;

namespace {

TEST(ShortName, Validity) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"README.TXT", true},   {"MAKEFILE", true},   {"A", true},       {"A.B", true},         {"MY FILE.TXT", true},
      {"\x81\xFF.COM", true}, {"ABCDEFGHI", false}, {"A.ABCD", false}, {"A.B.C", false},      {".PROFILE", false},
      {"NAME.", false},       {"", false},          {" LEAD", false},  {"TRAIL .TXT", false}, {"A+B", false},
      {"A;B", false},         {"A[B]", false},      {"A*", false},     {"A?", false},         {"TAB\tX", false},
      {".", false},           {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValid83(c.name), c.valid) << c.name;
}

// A drive's label: upper case in code page 437, control bytes shown as
// "_", cut to 11 characters with a dot after the eighth.
TEST(ShortName, VolumeLabel) {
  struct Case {
    const char* host;
    const char* label;
  } cases[] = {
      {"work", "WORK"},
      {"disk12345", "DISK1234.5"},
      {"averylongfoldername", "AVERYLON.GFO"},
      {"caf\xC3\xA9", "CAF\x90"},
      {"a\tb", "A_B"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeLabel(c.host), c.label) << c.host;
}

// Masks become the 11-character form DOS compares: that is what makes
// "*.*" match names without an extension and "*" match only those.
TEST(ShortName, MaskMatching) {
  struct Case {
    const char* mask;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.*", "MAKEFILE", true},
      {"*.*", "A.COM", true},
      {"*", "MAKEFILE", true},
      {"*", "A.COM", false},
      {"?.COM", "A.COM", true},
      {"?.COM", "AB.COM", false},
      {"A?.COM", "A.COM", true},
      {"*.C?M", "X.COM", true},
      {"*.C?M", "X.EXE", false},
      {"AB*Z.COM", "ABC.COM", true},
      {"A.COM", "A.COM", true},
      {"A.COM", "A.CO", false},
      {"????????.???", "ANYTHING.EXT", true},
      {"*.", "MAKEFILE", true},
      {"*.", "A.COM", false},
  };
  for (const Case& c : cases) {
    char mask[11], name[11];
    ASSERT_TRUE(ToFcb(c.mask, mask)) << c.mask;
    ASSERT_TRUE(ToFcb(c.name, name)) << c.name;
    EXPECT_EQ(FcbMatches(mask, name), c.matches) << c.mask << " vs " << c.name;
  }
  char out[11];
  EXPECT_FALSE(ToFcb("TOOLONGNAME.TXT", out));
  EXPECT_FALSE(ToFcb("A.TOOLONG", out));
  EXPECT_FALSE(ToFcb("A+B.TXT", out));
  EXPECT_FALSE(ToFcb("", out));
}

std::vector<std::string> Name(std::vector<std::string> hosts) {
  std::sort(hosts.begin(), hosts.end());
  std::vector<HostName> in;
  for (const auto& h : hosts) in.push_back(HostName{h, h, true});
  std::vector<PString<12>> out;
  NameFolder(in, out);
  std::vector<std::string> names;
  for (std::size_t k = 0; k < hosts.size(); ++k) names.push_back(hosts[k] + "=" + std::string(out[k].View()));
  return names;
}

// Valid names keep their upper-case form; the rest get NAME~N.EXT with N
// counted past every name already taken, in host-name order.
TEST(ShortName, GeneratedNames) {
  EXPECT_EQ(Name({"readme.txt", "Makefile.am", "makefile.in", "notes for later.txt"}),
            (std::vector<std::string>{"Makefile.am=MAKEFILE.AM", "makefile.in=MAKEFILE.IN",
                                      "notes for later.txt=NOTESF~1.TXT", "readme.txt=README.TXT"}));
  EXPECT_EQ(Name({"README.TXT", "readme.txt"}),
            (std::vector<std::string>{"README.TXT=README.TXT", "readme.txt=README~1.TXT"}));
  EXPECT_EQ(Name({"LONGNAME~1.TXT", "longname1.txt", "longname2.txt", "LONGNA~1.TXT"}),
            (std::vector<std::string>{"LONGNAME~1.TXT=LONGNA~2.TXT", "LONGNA~1.TXT=LONGNA~1.TXT",
                                      "longname1.txt=LONGNA~3.TXT", "longname2.txt=LONGNA~4.TXT"}));
  EXPECT_EQ(Name({".bashrc", "a.tar.gz", "x+y=z", "...", "archive.jpeg"}),
            (std::vector<std::string>{"...=_~1", ".bashrc=BASHRC~1", "a.tar.gz=ATAR~1.GZ", "archive.jpeg=ARCHIV~1.JPE",
                                      "x+y=z=X_Y_Z~1"}));
}

// A blank is allowed inside a DOS name but ends a parameter on a command
// line: a host name with one is generated, whatever else it is; blanks
// never reach the generated name.
TEST(ShortName, NamesWithBlanksGetGeneratedNames) {
  EXPECT_TRUE(IsValid83("INF LEAD.COM"));  // a DOS directory may hold it (a FAT image's entry)
  EXPECT_EQ(Name({"inf lead.com", "a b", "x.c m", "INFLEAD.COM", " lead.com", "lead .com", "plain.com"}),
            (std::vector<std::string>{" lead.com=LEAD~1.COM", "INFLEAD.COM=INFLEAD.COM", "a b=AB~1",
                                      "inf lead.com=INFLEA~1.COM", "lead .com=LEAD~2.COM", "plain.com=PLAIN.COM",
                                      "x.c m=X~1.CM"}));
}

// Ten and more of a kind shorten the base so the name stays 8 characters.
TEST(ShortName, ManyTwinsStayWithinEightCharacters) {
  std::vector<std::string> hosts;
  for (int k = 0; k < 12; ++k) hosts.push_back("document number " + std::to_string(100 + k) + ".text");
  auto names = Name(hosts);
  EXPECT_EQ(names.back(), "document number 111.text=DOCUM~12.TEX");
  for (const auto& n : names) EXPECT_TRUE(IsValid83(n.substr(n.find('=') + 1))) << n;
}

// A folder of thousands of look-alike long names (package documentation,
// man pages) is numbered straight through in host order, each number once,
// the prefix shortening as the numbers grow: the remembered search start
// must give exactly what counting from 1 gives.
TEST(ShortName, ThousandsOfLookAlikesAreNumberedInOrder) {
  std::vector<std::string> hosts;
  for (int k = 0; k < 3000; ++k) hosts.push_back("document number " + std::to_string(k) + ".text");
  std::sort(hosts.begin(), hosts.end());
  auto names = Name(hosts);
  ASSERT_EQ(names.size(), hosts.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::string number = std::to_string(k + 1);
    std::string expected = hosts[k] + "=" + std::string("DOCUMEN").substr(0, 7 - number.size()) + "~" + number + ".TEX";
    ASSERT_EQ(names[k], expected);
  }
}

// Names DOS opens as devices, in any case and with any extension, never
// stay as they are: the host file would be shadowed by the device.
TEST(ShortName, DeviceNamesGetGeneratedNames) {
  for (const char* device :
       {"NUL", "nul.com", "Con.Exe", "AUX", "prn.txt", "COM1", "com4.bin", "LPT1", "lpt3.x", "CLOCK$", "clock$.sys"})
    EXPECT_TRUE(IsDeviceName(device)) << device;
  for (const char* plain : {"NULL", "CONS.COM", "COM5", "LPT4", "COM", "CLOCK", "NU.COM", "XNUL"})
    EXPECT_FALSE(IsDeviceName(plain)) << plain;
  EXPECT_EQ(Name({"nul.com", "con.exe", "aux", "prn", "com1", "lpt3.doc", "clock$", "null.com"}),
            (std::vector<std::string>{"aux=AUX~1", "clock$=CLOCK$~1", "com1=COM1~1", "con.exe=CON~1.EXE",
                                      "lpt3.doc=LPT3~1.DOC", "nul.com=NUL~1.COM", "null.com=NULL.COM", "prn=PRN~1"}));
}

// Accented letters upper-case through the country table masks use; two
// host names that upper-case alike keep apart (the first in host order
// keeps the name).
TEST(ShortName, AccentedLettersUpperCase) {
  EXPECT_EQ(UpCase('\x82'), '\x90');  // e-acute -> E-acute
  EXPECT_EQ(UpCase('\x84'), '\x8E');  // a-umlaut -> A-umlaut
  EXPECT_EQ(UpCase('\x83'), 'A');     // a-circumflex has no capital in code page 437
  EXPECT_EQ(UpCase('\xA4'), '\xA5');  // n-tilde
  EXPECT_EQ(UpCase('\xA6'), '\xA6');  // past A5h: kept
  EXPECT_EQ(UpCase('\xE1'), '\xE1');
  EXPECT_EQ(Name({"caf\x82.com", "p\x83te.txt", "pate.txt"}),
            (std::vector<std::string>{"caf\x82.com=CAF\x90.COM", "pate.txt=PATE.TXT", "p\x83te.txt=PATE~1.TXT"}));
}

// A folder named again in the same run: what the last listing gave stays,
// whatever appeared or went in between. Each row lists the host names now,
// what an earlier listing gave, and the names expected.
TEST(ShortName, EarlierNamesStay) {
  struct Row {
    const char* what;
    std::vector<std::string> hosts;
    std::vector<std::pair<std::string, std::string>> held;
    std::vector<std::string> generated;
    std::vector<std::string> expected;
  } rows[] = {
      {"the first of three look-alikes deleted",
       {"virus_2long.com", "virus_3long.com"},
       {{"virus_2long.com", "VIRUS_~2.COM"}, {"virus_3long.com", "VIRUS_~3.COM"}},
       {"VIRUS_~1.COM", "VIRUS_~2.COM", "VIRUS_~3.COM"},
       {"virus_2long.com=VIRUS_~2.COM", "virus_3long.com=VIRUS_~3.COM"}},
      {"a new look-alike gets a new number, not the freed one",
       {"virus_0long.com", "virus_2long.com"},
       {{"virus_2long.com", "VIRUS_~2.COM"}},
       {"VIRUS_~1.COM", "VIRUS_~2.COM"},
       {"virus_0long.com=VIRUS_~3.COM", "virus_2long.com=VIRUS_~2.COM"}},
      {"a host file named like a generated name does not take it",
       {"VIRUS_~1.COM", "virus_1long.com"},
       {{"virus_1long.com", "VIRUS_~1.COM"}},
       {"VIRUS_~1.COM"},
       {"VIRUS_~1.COM=VIRUS_~2.COM", "virus_1long.com=VIRUS_~1.COM"}},
      {"a case twin that sorts first does not displace a valid name",
       {"README.TXT", "readme.txt"},
       {{"readme.txt", "README.TXT"}},
       {},
       {"README.TXT=README~1.TXT", "readme.txt=README.TXT"}},
      {"a valid name whose holder is gone is free again",
       {"virus_~1.com"},
       {},
       {"VIRUS_~1.COM"},
       {"virus_~1.com=VIRUS_~1.COM"}},
  };
  for (const Row& row : rows) {
    std::vector<HostName> in;
    for (const auto& h : row.hosts) in.push_back(HostName{h, h, true});
    EarlierNames earlier;
    for (const auto& [host, dos] : row.held) earlier.held.Add(host, PString<12>(dos));
    for (const auto& g : row.generated) earlier.generated.Add(g);
    earlier.held.Seal();
    earlier.generated.Seal();
    std::vector<PString<12>> out;
    std::vector<bool> generated;
    NameFolder(in, earlier, out, generated);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < in.size(); ++k) names.push_back(row.hosts[k] + "=" + std::string(out[k].View()));
    EXPECT_EQ(names, row.expected) << row.what;
  }
}

// The compact records of what a folder gave: the first DOS name recorded
// for a host name stays (the previous listing's, over an older note), and a
// name set tells a name from its prefixes and from longer names.
TEST(ShortName, RecordsOfEarlierNames) {
  HeldNames held;
  held.Add("a long host name.txt", PString<12>("ALONGH~1.TXT"));
  held.Add("another long name.txt", PString<12>("ANOTHE~1.TXT"));
  held.Add("a long host name.txt", PString<12>("ALONGH~2.TXT"));
  held.Seal();
  ASSERT_NE(held.Find("a long host name.txt"), nullptr);
  EXPECT_EQ(held.Find("a long host name.txt")->View(), "ALONGH~1.TXT");
  EXPECT_EQ(held.Find("another long name.txt")->View(), "ANOTHE~1.TXT");
  EXPECT_EQ(held.Find("a long host name.tx"), nullptr);
  EXPECT_EQ(held.Records().size(), 2u);

  DosNameSet names;
  for (const char* name : {"ABCDEFGH.TXT", "A.B", "DOCUM~12.TEX", "A.B"}) names.Add(name);
  names.Seal();
  EXPECT_EQ(names.Size(), 3u);
  for (const char* name : {"ABCDEFGH.TXT", "A.B", "DOCUM~12.TEX"}) EXPECT_TRUE(names.Contains(name)) << name;
  for (const char* name : {"ABCDEFGH.TX", "A", "A.BC", "", "DOCUM~12.TEXT"}) EXPECT_FALSE(names.Contains(name)) << name;
}

// Host names that are not valid UTF-8 keep their ASCII characters only.
TEST(ShortName, UnconvertibleNames) {
  std::vector<HostName> in = {HostName{"bad\xFFname.txt", "", false}};
  std::vector<PString<12>> out;
  NameFolder(in, out);
  EXPECT_EQ(out[0].View(), "BADNAM~1.TXT");
}

}  // namespace
