// AddPortMapping and DeletePortMapping: the table, the record file, the FIREWALL_FORWARD line
// and the firewall restart kept in step; refused and over-long arguments.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "action_test.h"

// Records() returns what follows the first place where this text occurs, so the tests need not
// repeat the wording of the header lines above it.
static const char RecordHeaderEnd[] = "####\n";

// All values are text because the tests also send what no number could hold, such as "yes", "
// 0880" or an empty element. The brace lists in the tests fill the fields by position: external
// port, protocol, internal port, client, enabled, description, lease.
struct MappingArgs {
    std::string externalPort, protocol, internalPort, client, enabled, description, lease;
};

// The order matters to MissingArgumentsAreRefusedAndChangeNothing, which removes elements by index
// and relies on NewRemoteHost standing at 0 and the seven required arguments at 1 to 7.
static ActionArgs AddArgs(const MappingArgs &m)
{
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", m.externalPort},
            {"NewProtocol", m.protocol},
            {"NewInternalPort", m.internalPort},
            {"NewInternalClient", m.client},
            {"NewEnabled", m.enabled},
            {"NewPortMappingDescription", m.description},
            {"NewLeaseDuration", m.lease}};
}

// Enabled and on the LAN, so it has both a record, "TCP:880:1:100:80:web", and a rule,
// "T880,100,80". Most tests use it as the entry that must change or must survive.
static const MappingArgs Web = {"880", "TCP", "80", "192.168.1.100", "1", "web", "0"};
// Disabled, so it has a record with flag 0 but adds nothing to the forwarding line.
static const MappingArgs Ftp = {"21", "TCP", "21", "192.168.1.102", "0", "ftp", "0"};
// The UDP example: its rule starts with U instead of T, "U5000,101,5000".
static const MappingArgs Voice = {"5000", "UDP", "5000", "192.168.1.101", "1", "voice", "0"};

// Each test drives the real action handlers and then looks at four traces: the table, the record
// file, the forwarding line and the log of the firewall stub. Add, AddRaw and Delete send an
// action, while Records, ForwardLine, FirewallLog and Count read the results back. ClearTraces
// separates the step under test from the steps that prepared it.
class PortMapActionTest : public ActionTest {
  protected:
    void SetUp() override
    {
        ActionTest::SetUp();
        // The stub records each run with the forwarding line it finds at that moment, which
        // shows that the rules were rewritten before the firewall was restarted.
        FixtureWrite(Path("firewall"), "#!/bin/sh\n{ echo \"$# $1\"; grep FIREWALL_FORWARD '" +
                                           Path("var_config") + "' 2>/dev/null; } >> '" +
                                           Path("firewall.log") + "'\n");
        // The script is started as a program, which needs the execute bits. Without them the log
        // would stay empty and a missing restart could not be told from a stub that cannot run.
        ASSERT_EQ(chmod(Path("firewall").c_str(), 0755), 0);
        // There are lines before and after the forwarding line so that a test can see whether a
        // rewrite leaves its neighbours alone. The rule T1,1,1 belongs to no mapping used here, so
        // it disappears at the first rewrite.
        FixtureWrite(Path("var_config"),
                     "# router configuration\nUPNP_UPDATE_ENABLE=1\n"
                     "FIREWALL_FORWARD='T1,1,1'\nWAN_PROTO=dhcp\n");
    }

    ActionOutcome Add(const MappingArgs &m)
    {
        return ActionCall(TarvelAddPortMapping, "AddPortMapping", IpConnType, AddArgs(m));
    }
    // Takes the argument list as it is, for requests that MappingArgs cannot describe, such as one
    // with an element removed.
    ActionOutcome AddRaw(const ActionArgs &args)
    {
        return ActionCall(TarvelAddPortMapping, "AddPortMapping", IpConnType, args);
    }
    // The port is text, like in the action itself. Together with the protocol it forms the key of
    // the entry to delete.
    ActionOutcome Delete(const char *port, const char *protocol)
    {
        return ActionCall(TarvelDeletePortMapping, "DeletePortMapping", IpConnType,
                          {{"NewRemoteHost", ""}, {"NewExternalPort", port},
                           {"NewProtocol", protocol}});
    }
    // For steps that must succeed. A failed ASSERT leaves just this helper and not the test that
    // called it, which is why tests check PortMapCount before they rely on a table slot.
    void AddOk(const MappingArgs &m)
    {
        ActionOutcome outcome = Add(m);
        ASSERT_EQ(outcome.result, 1) << m.description;
        ASSERT_EQ(outcome.errCode, 0);
        ASSERT_EQ(outcome.response, EmptyResponse("AddPortMapping", IpConnType));
    }

    // The record lines after the header.
    std::string Records()
    {
        std::string text = FixtureRead(Path("portmapping.conf"));
        size_t at = text.find(RecordHeaderEnd);
        // Two results look alike but differ: "(no file)" means that no header was found, so
        // nothing was saved, while an empty text means a saved file with a header and no records.
        return at == std::string::npos ? "(no file)" : text.substr(at + strlen(RecordHeaderEnd));
    }
    std::string ForwardLine()
    {
        std::string text = FixtureRead(Path("var_config"));
        size_t at = text.find("FIREWALL_FORWARD=");
        // The length is the position of the line feed minus the start, so the line comes back
        // without its end. The line has to be in the file, as SetUp and ClearTraces put it there;
        // otherwise substr throws.
        return text.substr(at, text.find('\n', at) - at);
    }
    // The stub appends, so the log holds one entry per run since the last ClearTraces, and an
    // empty text means that the firewall was not run.
    std::string FirewallLog() { return FixtureRead(Path("firewall.log")); }
    // Forgets what the earlier steps wrote, so that the next step shows what it writes.
    void ClearTraces()
    {
        // The results of both unlink calls are ignored because either file may not exist yet. The
        // table is left alone; a test that wants it empty sets PortMapCount to 0 itself.
        unlink(Path("portmapping.conf").c_str());
        unlink(Path("firewall.log").c_str());
        // 'untouched' is a value no rewrite produces. Even a rewrite without any active mapping
        // leaves '' instead, so "rewritten to nothing" and "not rewritten" stay distinct.
        FixtureWrite(Path("var_config"),
                     "# router configuration\nUPNP_UPDATE_ENABLE=1\n"
                     "FIREWALL_FORWARD='untouched'\nWAN_PROTO=dhcp\n");
    }
    // This is the text held for the service's state variable, kept apart from PortMapCount, so the
    // tests compare both to see that they move together.
    std::string Count() { return IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES]; }
};

TEST_F(PortMapActionTest, AddKeepsTableRecordFileRulesAndFirewallInStep)
{
    AddOk(Web);
    // Stops here if the entry was not stored, since the checks below read slot 0.
    ASSERT_EQ(PortMapCount, 1);
    const PortMapEntry &e = PortMapTable[0];
    EXPECT_EQ(e.Enabled, 1);
    EXPECT_EQ(e.ExternalPort, 880);
    EXPECT_EQ(e.InternalPort, 80);
    EXPECT_STREQ(e.Protocol, "TCP");
    EXPECT_STREQ(e.InternalClient, "192.168.1.100");
    EXPECT_STREQ(e.Description, "web");
    EXPECT_EQ(Count(), "1");
    EXPECT_EQ(Records(), "TCP:880:1:100:80:web\n");
    // A rule is the protocol letter with the external port, then the host part and the internal
    // port, separated by commas.
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='T880,100,80'");
    // The first line is the stub's argument count and first argument, so the program was run once
    // with the single argument restart_portmap. The second is the line it found in the
    // configuration, which proves that the new rule was on disk before the run.
    EXPECT_EQ(FirewallLog(), "1 restart_portmap\nFIREWALL_FORWARD='T880,100,80'\n");
    // The rest of the router's configuration stays as it was.
    EXPECT_EQ(FixtureRead(Path("var_config")),
              "# router configuration\nUPNP_UPDATE_ENABLE=1\n"
              "FIREWALL_FORWARD='T880,100,80'\nWAN_PROTO=dhcp\n");
}

TEST_F(PortMapActionTest, ForwardingRulesOfTheRouterExample)
{
    AddOk(Web);
    AddOk(Ftp);  // disabled: no rule
    AddOk(Voice);
    // Rules follow the table order and are joined by colons. The disabled entry between the two
    // active ones leaves no empty place.
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='T880,100,80:U5000,101,5000'");
    // The record file, unlike the rules, keeps the disabled entry, with 0 as its third field.
    EXPECT_EQ(Records(), "TCP:880:1:100:80:web\nTCP:21:0:102:21:ftp\nUDP:5000:1:101:5000:voice\n");
    EXPECT_EQ(Count(), "3");
}

// What one AddPortMapping after Web (enabled, on the LAN) rewrites and runs.
struct UpdateCase {
    const char *what;
    MappingArgs args;
    // Covers two effects that go together: the forwarding line is written anew and the firewall is
    // run once.
    bool rulesRewritten;
    const char *records;
    const char *forward;  // the line after the call
};

// An update saves the records in every case but touches the rules just when the enabled value, the
// client or the internal port differs from the stored one.
TEST_F(PortMapActionTest, AddFlagDecidesRewriteAndRestart)
{
    // Enabled is compared as a number: "2" against a stored 1 triggers a rewrite although the
    // resulting rule is the same text. In the last case "tcp" finds the entry stored as "TCP", and
    // neither the new spelling nor the lease of 60 replaces what is stored, so nothing counts as
    // changed.
    const UpdateCase cases[] = {
        {"same values", Web, false, "TCP:880:1:100:80:web\n", "FIREWALL_FORWARD='untouched'"},
        {"only the description", {"880", "TCP", "80", "192.168.1.100", "1", "www", "0"}, false,
         "TCP:880:1:100:80:www\n", "FIREWALL_FORWARD='untouched'"},
        {"another client on the LAN", {"880", "TCP", "80", "192.168.1.105", "1", "web", "0"},
         true, "TCP:880:1:105:80:web\n", "FIREWALL_FORWARD='T880,105,80'"},
        {"another internal port", {"880", "TCP", "8080", "192.168.1.100", "1", "web", "0"},
         true, "TCP:880:1:100:8080:web\n", "FIREWALL_FORWARD='T880,100,8080'"},
        {"disabled", {"880", "TCP", "80", "192.168.1.100", "0", "web", "0"}, true,
         "TCP:880:0:100:80:web\n", "FIREWALL_FORWARD=''"},
        {"client off the LAN", {"880", "TCP", "80", "10.0.0.7", "1", "web", "0"}, true,
         "TCP:880:0:0:80:web\n", "FIREWALL_FORWARD=''"},
        {"enabled 2 counts as a change", {"880", "TCP", "80", "192.168.1.100", "2", "web", "0"},
         true, "TCP:880:2:100:80:web\n", "FIREWALL_FORWARD='T880,100,80'"},
        {"lower-case protocol, new lease", {"880", "tcp", "80", "192.168.1.100", "1", "web", "60"},
         false, "TCP:880:1:100:80:web\n", "FIREWALL_FORWARD='untouched'"},
    };
    for (const UpdateCase &c : cases) {
        // Setting the count to 0 empties the table, so Web lands in slot 0 again and each case
        // starts from the same state.
        PortMapCount = 0;
        AddOk(Web);
        // Has to come after the add of Web, whose own save, rewrite and restart would otherwise be
        // taken for those of the update.
        ClearTraces();
        ActionOutcome outcome = Add(c.args);
        EXPECT_EQ(outcome.result, 1) << c.what;
        EXPECT_EQ(outcome.response, EmptyResponse("AddPortMapping", IpConnType)) << c.what;
        EXPECT_EQ(PortMapCount, 1) << c.what;
        EXPECT_EQ(Count(), "1") << c.what;
        EXPECT_STREQ(PortMapTable[0].Protocol, "TCP") << c.what;
        // Also holds for the case that sends 60: an update keeps the lease of the existing entry.
        EXPECT_EQ(PortMapTable[0].LeaseDuration, 0) << c.what;
        EXPECT_EQ(Records(), c.records) << c.what;  // saved after every update
        EXPECT_EQ(ForwardLine(), c.forward) << c.what;
        // With a rewrite the log must hold exactly one run that saw the new line; without one it
        // must be empty.
        EXPECT_EQ(FirewallLog(), c.rulesRewritten
                                     ? std::string("1 restart_portmap\n") + c.forward + "\n"
                                     : std::string())
            << c.what;
    }
}

TEST_F(PortMapActionTest, UpdateOffTheLanStoresThePrefixAndZero)
{
    AddOk(Web);
    AddOk({"880", "TCP", "80", "192.168.10.5", "1", "web", "0"});  // textual test: off the LAN
    EXPECT_EQ(PortMapTable[0].Enabled, 0);
    // The address that was sent is not kept. The entry gets the LAN prefix followed by "0" and is
    // disabled, although the request said 1.
    EXPECT_STREQ(PortMapTable[0].InternalClient, "192.168.1.0");
}

struct NewCase {
    const char *what;
    MappingArgs args;
    // The value as stored, not just on or off: "-1" stays -1 and counts as enabled, while text
    // without digits reads as 0.
    int enabled;
    const char *client;
    bool rulesRewritten;
};

// A new mapping needs new rules just when it is active. A disabled or off-LAN one adds no rule, so
// the records are saved and the firewall is left alone; compare the "disabled" update above, which
// does rewrite because it takes a rule away.
TEST_F(PortMapActionTest, NewMappingsEnabledDisabledAndOffTheLan)
{
    const NewCase cases[] = {
        {"enabled", Web, 1, "192.168.1.100", true},
        {"enabled -1", {"880", "TCP", "80", "192.168.1.100", "-1", "web", "0"}, -1,
         "192.168.1.100", true},
        {"disabled", {"880", "TCP", "80", "192.168.1.100", "0", "web", "0"}, 0, "192.168.1.100",
         false},
        {"enabled without digits", {"880", "TCP", "80", "192.168.1.100", "yes", "web", "0"}, 0,
         "192.168.1.100", false},
        {"off the LAN", {"880", "TCP", "80", "10.1.2.3", "1", "web", "0"}, 0, "192.168.1.0",
         false},
    };
    for (const NewCase &c : cases) {
        PortMapCount = 0;
        // Runs before the add here, because the add itself is the step under test.
        ClearTraces();
        AddOk(c.args);
        ASSERT_EQ(PortMapCount, 1) << c.what;
        EXPECT_EQ(PortMapTable[0].Enabled, c.enabled) << c.what;
        EXPECT_STREQ(PortMapTable[0].InternalClient, c.client) << c.what;
        EXPECT_NE(Records(), "(no file)") << c.what;
        // Compares two truth values: the line differs from the marker exactly when a rewrite is
        // expected.
        EXPECT_EQ(ForwardLine() != "FIREWALL_FORWARD='untouched'", c.rulesRewritten) << c.what;
        EXPECT_EQ(FirewallLog().empty(), !c.rulesRewritten) << c.what;
    }
}

TEST_F(PortMapActionTest, NumbersAreStoredAsSentWithoutRangeTests)
{
    // Leading blanks and zeros do not change a number, so " 0880" is 880 in decimal. The lease
    // 99999999999 does not fit an int and is held at INT_MAX instead of wrapping around.
    AddOk({" 0880", "udp", "0", "192.168.1.100", "1", "x", "99999999999"});
    const PortMapEntry &e = PortMapTable[0];
    EXPECT_EQ(e.ExternalPort, 880);
    EXPECT_EQ(e.InternalPort, 0);
    EXPECT_STREQ(e.Protocol, "udp");  // kept as sent
    EXPECT_EQ(e.LeaseDuration, INT_MAX);
    // The signs are kept and 70000 is stored although it is above the largest port number, 65535.
    AddOk({"-5", "TCP", "70000", "192.168.1.100", "1", "x", "-3600"});
    EXPECT_EQ(PortMapTable[1].ExternalPort, -5);
    EXPECT_EQ(PortMapTable[1].InternalPort, 70000);
    EXPECT_EQ(PortMapTable[1].LeaseDuration, -3600);
}

// Adding a known key updates its entry, so two entries with one key come from the record file,
// whose loader does not merge them. Update and delete must pick the same one of the two, the
// later.
TEST_F(PortMapActionTest, UpdateActsOnTheLastOfTwoEntriesWithTheSameKey)
{
    // A short header is enough for the loader, which skips lines that begin with #.
    FixtureWrite(Path("portmapping.conf"),
                 "# h\n####\nTCP:880:1:100:80:first\nTCP:880:1:101:80:second\n");
    ASSERT_EQ(TarvelLoadPortMappings(), 0);
    AddOk({"880", "tcp", "80", "192.168.1.102", "1", "third", "0"});
    EXPECT_STREQ(PortMapTable[0].Description, "first");
    EXPECT_STREQ(PortMapTable[1].Description, "third");
    // Removes the entry updated just before, so the older one with the same key becomes reachable
    // again.
    ASSERT_EQ(Delete("880", "TCP").result, 1);
    ASSERT_EQ(PortMapCount, 1);
    EXPECT_STREQ(PortMapTable[0].Description, "first");
}

TEST_F(PortMapActionTest, FullTableRefusesANewKeyButUpdatesAnOldOne)
{
    std::string records;
    // Fills ports 1000 to 1127, one slot for each.
    for (int i = 0; i < PORTMAP_MAX; i++) {
        std::string port = std::to_string(1000 + i);
        AddOk({port, "TCP", port, "192.168.1.100", "1", "m", "0"});
    }
    ASSERT_EQ(PortMapCount, PORTMAP_MAX);
    // Written as a number on purpose: it ties the published count to 128 and fails if PORTMAP_MAX
    // changes.
    EXPECT_EQ(Count(), "128");
    ClearTraces();
    // Port 2000 is a new key and needs a free slot. The refusal must come before any file is
    // written, as the checks below show.
    ActionOutcome refused = Add({"2000", "TCP", "2000", "192.168.1.100", "1", "m", "0"});
    EXPECT_EQ(refused.result, -501);
    EXPECT_EQ(refused.response, "");
    EXPECT_EQ(PortMapCount, PORTMAP_MAX);
    EXPECT_EQ(Records(), "(no file)");
    EXPECT_EQ(FirewallLog(), "");
    // 1127 is 1000 + 127, the key in the last slot. An update needs no free slot, so it works on a
    // full table.
    AddOk({"1127", "TCP", "1127", "192.168.1.101", "1", "m", "0"});
    EXPECT_STREQ(PortMapTable[127].InternalClient, "192.168.1.101");
    // 18 is the length of "1 restart_portmap" with its line feed. The rest of the log, a line with
    // 128 rules, is not compared.
    EXPECT_EQ(FirewallLog().substr(0, 18), "1 restart_portmap\n");
}

TEST_F(PortMapActionTest, MissingArgumentsAreRefusedAndChangeNothing)
{
    AddOk(Web);
    ClearTraces();
    // Port 881 is not in the table, so a request accepted by mistake would raise the count from 1
    // to 2.
    const ActionArgs full = AddArgs({"881", "TCP", "81", "192.168.1.100", "1", "new", "0"});
    // A refusal is reported on stderr. The text is collected over the whole series and examined
    // after StderrCaptureEnd.
    StderrCaptureBegin();
    for (size_t skip = 1; skip < full.size(); skip++) {  // 0 is NewRemoteHost, never read
        ActionArgs args = full;
        // Takes out one argument from a fresh copy, leaving the other seven in place.
        args.erase(args.begin() + static_cast<long>(skip));
        ActionOutcome outcome = AddRaw(args);
        EXPECT_EQ(outcome.result, -501) << full[skip].first;
        EXPECT_EQ(outcome.response, "") << full[skip].first;
        args = full;
        args[skip].second = "";  // an empty element counts as missing
        EXPECT_EQ(AddRaw(args).result, -501) << full[skip].first;
    }
    // The port matches an existing entry, so a delete that ignored the missing protocol would show
    // in the count below.
    EXPECT_EQ(ActionCall(TarvelDeletePortMapping, "DeletePortMapping", IpConnType,
                         {{"NewExternalPort", "880"}})
                  .result,
              -501);
    EXPECT_EQ(ActionCall(TarvelDeletePortMapping, "DeletePortMapping", IpConnType,
                         {{"NewProtocol", "TCP"}})
                  .result,
              -501);
    std::string messages = StderrCaptureEnd();
    // The message names the argument that was missing; the last of the seven stands for the
    // others.
    EXPECT_NE(messages.find("NewLeaseDuration"), std::string::npos) << messages;
    EXPECT_EQ(PortMapCount, 1);
    EXPECT_EQ(Records(), "(no file)");
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='untouched'");
    EXPECT_EQ(FirewallLog(), "");
}

struct RefusedCase {
    const char *what;
    MappingArgs args;
};

TEST_F(PortMapActionTest, RefusedTextsChangeNothing)
{
    // The reasons differ. A line feed, carriage return or tab ends a record when the file is read
    // back, so "a\nb" would come back as "a" plus a stray line. A quote would close the quoted
    // value of FIREWALL_FORWARD. The protocol holds five characters, so "TCPTCP" is the first
    // length that does not fit; a protocol or client is refused when too long, never cut, since a
    // shortened one would name something else.
    const RefusedCase cases[] = {
        {"line feed in the description", {"880", "TCP", "80", "192.168.1.100", "1", "a\nb", "0"}},
        {"tab in the description", {"880", "TCP", "80", "192.168.1.100", "1", "a\tb", "0"}},
        {"carriage return in the client", {"880", "TCP", "80", "192.168.1.100\r", "1", "w", "0"}},
        {"line feed in the protocol", {"880", "T\nCP", "80", "192.168.1.100", "1", "w", "0"}},
        {"quote in the protocol", {"880", "T'CP", "80", "192.168.1.100", "1", "w", "0"}},
        {"quote in the client", {"880", "TCP", "80", "192.168.1.1'0", "1", "w", "0"}},
        {"protocol of 6 characters", {"880", "TCPTCP", "80", "192.168.1.100", "1", "w", "0"}},
        {"client of 32 characters",
         {"880", "TCP", "80", "192.168.1.1000000000000000000000", "1", "w", "0"}},
        // The separators of the record line and of the forwarding rules: a client
        // "192.168.1.5:U53,9" would add a rule that no listing shows, a protocol "TCP:8" a
        // record line that reads back as another mapping.
        {"colon in the client", {"880", "TCP", "80", "192.168.1.5:U53,9", "1", "w", "0"}},
        {"comma in the client", {"880", "TCP", "80", "192.168.1.5,53", "1", "w", "0"}},
        {"colon in the protocol", {"880", "TCP:8", "80", "192.168.1.100", "1", "w", "0"}},
    };
    AddOk(Web);
    for (const RefusedCase &c : cases) {
        ClearTraces();
        ActionOutcome outcome = Add(c.args);
        EXPECT_EQ(outcome.result, -501) << c.what;
        EXPECT_EQ(outcome.response, "") << c.what;
        EXPECT_EQ(PortMapCount, 1) << c.what;
        // The refused requests use the same external port as Web, so a half-done update would show
        // in this entry.
        EXPECT_STREQ(PortMapTable[0].Description, "web") << c.what;
        EXPECT_STREQ(PortMapTable[0].InternalClient, "192.168.1.100") << c.what;
        EXPECT_EQ(Records(), "(no file)") << c.what;
        EXPECT_EQ(FirewallLog(), "") << c.what;
    }
}

TEST_F(PortMapActionTest, FieldsAtTheirCapacityAndLongDescriptionsCut)
{
    // 33 bytes is what a stored description holds.
    const std::string d33(33, 'd');
    AddOk({"1", "TCPxx", "1", "192.168.1.100", "1", d33, "0"});
    EXPECT_STREQ(PortMapTable[0].Protocol, "TCPxx");
    EXPECT_EQ(PortMapTable[0].Description, d33);

    // One byte over: the description is a label, so it is cut and the mapping is still accepted,
    // unlike an over-long protocol or client.
    AddOk({"2", "TCP", "2", "192.168.1.100", "1", d33 + "e", "0"});
    EXPECT_EQ(PortMapTable[1].Description, d33);
    AddOk({"3", "TCP", "3", "192.168.1.100", "1", std::string(500, 'x'), "0"});
    EXPECT_EQ(PortMapTable[2].Description, std::string(33, 'x'));
    // The cut never splits a character: 32 letters and an e-acute keep only the letters.
    const std::string d32(32, 'd');
    // The e-acute takes two bytes, so the text has 34 and just its first byte would fit. The whole
    // character is dropped, leaving 32.
    AddOk({"4", "TCP", "4", "192.168.1.100", "1", d32 + "\xc3\xa9", "0"});
    EXPECT_EQ(PortMapTable[3].Description, d32);
    // The euro sign takes three bytes, which leaves room for 30 letters: 3 + 30 = 33.
    AddOk({"5", "TCP", "5", "192.168.1.100", "1", "\xe2\x82\xac" + d32, "0"});
    EXPECT_EQ(PortMapTable[4].Description, "\xe2\x82\xac" + d32.substr(0, 30));
    // An update cuts the same way.
    AddOk({"2", "TCP", "2", "192.168.1.100", "1", "f" + d33, "0"});
    EXPECT_EQ(PortMapTable[1].Description, "f" + d33.substr(0, 32));
}

TEST_F(PortMapActionTest, DescriptionWithMarkupIsStoredAndListedAsSent)
{
    // Quotes are accepted here, though refused in the protocol and client, because the description
    // goes to the record file and not into the quoted forwarding line.
    const char *description = "<b>Tom & 'Jerry'</b>";
    AddOk({"880", "TCP", "80", "192.168.1.100", "1", description, "0"});
    EXPECT_STREQ(PortMapTable[0].Description, description);
    EXPECT_EQ(Records(), std::string("TCP:880:1:100:80:") + description + "\n");
    UpnpActionRequest *request = ActionRequestNew("GetGenericPortMappingEntry", IpConnType,
                                                  {{"NewPortMappingIndex", "0"}});
    ASSERT_EQ(TarvelGetGenericPortMappingEntry(request), 1);
    EXPECT_EQ(ActionResultValue(request, "NewPortMappingDescription"), description);
    ActionRequestFree(request);
}

TEST_F(PortMapActionTest, DeleteInTheMiddleKeepsTheOrder)
{
    AddOk(Web);
    AddOk({"881", "TCP", "81", "192.168.1.103", "1", "second", "0"});
    AddOk(Ftp);
    AddOk(Voice);
    ClearTraces();
    // The protocol matches in any letter case, so "tcp" deletes the entry stored as "TCP".
    ActionOutcome outcome = Delete("881", "tcp");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.response, EmptyResponse("DeletePortMapping", IpConnType));
    EXPECT_EQ(PortMapCount, 3);
    EXPECT_EQ(Count(), "3");
    EXPECT_EQ(Records(), "TCP:880:1:100:80:web\nTCP:21:0:102:21:ftp\nUDP:5000:1:101:5000:voice\n");
    // Rules for the remaining active entries in table order; Ftp is still listed in the records
    // but is disabled.
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='T880,100,80:U5000,101,5000'");
    EXPECT_EQ(FirewallLog(), "1 restart_portmap\nFIREWALL_FORWARD='T880,100,80:U5000,101,5000'\n");

    // The entry that stood at position 3 answers at position 2 now.
    UpnpActionRequest *request = ActionRequestNew("GetGenericPortMappingEntry", IpConnType,
                                                  {{"NewPortMappingIndex", "2"}});
    ASSERT_EQ(TarvelGetGenericPortMappingEntry(request), 1);
    EXPECT_EQ(ActionResultValue(request, "NewPortMappingDescription"), "voice");
    ActionRequestFree(request);
}

TEST_F(PortMapActionTest, DeleteOfTheOnlyEntryLeavesZero)
{
    AddOk(Web);
    ASSERT_EQ(Delete("880", "TCP").result, 1);
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_EQ(Count(), "0");
    // Empty and not "(no file)": the file was saved with its header and no records.
    EXPECT_EQ(Records(), "");
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD=''");
}

TEST_F(PortMapActionTest, DeleteOfADisabledOrOffLanEntryWritesOnlyTheRecords)
{
    AddOk(Ftp);
    // Sent as enabled but stored as disabled because the client is off the LAN, so it never had a
    // rule.
    AddOk({"882", "TCP", "82", "10.0.0.1", "1", "off", "0"});
    AddOk(Web);
    for (const char *port : {"21", "882"}) {
        ClearTraces();
        ASSERT_EQ(Delete(port, "TCP").result, 1) << port;
        EXPECT_NE(Records(), "(no file)") << port;
        // Removing an entry without a rule leaves the set of rules as it was, so a firewall
        // restart would serve nothing.
        EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='untouched'") << port;
        EXPECT_EQ(FirewallLog(), "") << port;
    }
    EXPECT_EQ(Records(), "TCP:880:1:100:80:web\n");
}

TEST_F(PortMapActionTest, DeleteOfAMissingKeySucceedsAndWritesNothing)
{
    AddOk(Web);
    ClearTraces();
    // Both deletes have run before the loop body starts. Each matches Web in one half of the key,
    // the port or the protocol, and must still find nothing.
    for (const ActionOutcome &outcome : {Delete("880", "UDP"), Delete("881", "TCP")}) {
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.response, EmptyResponse("DeletePortMapping", IpConnType));
    }
    EXPECT_EQ(PortMapCount, 1);
    // Success here means that there was nothing to do, so not even the records are saved again.
    EXPECT_EQ(Records(), "(no file)");
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='untouched'");
    EXPECT_EQ(FirewallLog(), "");
}

// A change is carried out whole or not at all: when a file cannot be written, the action
// fails, the table is as before, both files are byte for byte as before and the firewall is
// not run. A file is taken away for the call (a directory in its place, or nothing at all for
// the configuration) and put back to compare.
TEST_F(PortMapActionTest, ChangeThatCannotBeSavedIsTakenBackWhole)
{
    // One blocked change. With add set, args is used and port and protocol are not; otherwise it
    // is the other way round.
    struct Case {
        const char *what;
        const char *blocked;  // the file taken away
        bool directory;       // a directory in its place
        bool add;             // AddPortMapping with args, or DeletePortMapping of key
        MappingArgs args;
        const char *port, *protocol;
    };
    const MappingArgs newOne = {"9000", "UDP", "9000", "192.168.1.9", "1", "new", "0"};
    // Needs no new rules, so the record file is the one file that this change writes.
    const MappingArgs newOff = {"9000", "UDP", "9000", "192.168.1.9", "0", "new", "0"};
    const MappingArgs moved = {"880", "TCP", "8080", "192.168.1.105", "1", "moved", "0"};
    // Finds Web by "tcp" and changes nothing, as the lease of an existing entry is kept. The save
    // still takes place, so a blocked record file must make even this call fail.
    const MappingArgs same = {"880", "tcp", "80", "192.168.1.100", "1", "web", "3600"};
    const Case cases[] = {
        {"new mapping, record file blocked", "portmapping.conf", true, true, newOne, "", ""},
        {"new mapping, configuration blocked", "var_config", true, true, newOne, "", ""},
        {"new mapping, no configuration", "var_config", false, true, newOne, "", ""},
        {"new disabled mapping, record file blocked", "portmapping.conf", true, true, newOff, "",
         ""},
        {"update, record file blocked", "portmapping.conf", true, true, moved, "", ""},
        {"update, no configuration", "var_config", false, true, moved, "", ""},
        {"update of nothing, record file blocked", "portmapping.conf", true, true, same, "", ""},
        {"delete of an active one, no configuration", "var_config", false, false, {}, "5000",
         "UDP"},
        {"delete of an active one, record file blocked", "portmapping.conf", true, false, {},
         "880", "TCP"},
        {"delete of a disabled one, record file blocked", "portmapping.conf", true, false, {},
         "21", "tcp"},
    };
    AddOk(Web);
    AddOk(Ftp);
    AddOk(Voice);
    const std::string records = FixtureRead(Path("portmapping.conf"));
    const std::string config = FixtureRead(Path("var_config"));
    PortMapEntry table[3];
    // Taken as raw bytes, so the memcmp below also covers unused bytes behind the texts. Taking a
    // change back must restore the entries exactly, not just make them read the same.
    memcpy(table, PortMapTable, sizeof table);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the runs logged by the three adds above, so an empty log at the end of the case
        // means no restart.
        unlink(Path("firewall.log").c_str());
        const std::string blocked = Path(c.blocked), aside = Path("aside");
        // Renaming keeps the original file and its bytes, so the later comparison sees whether the
        // action wrote to the path, not whether the test restored it well.
        ASSERT_EQ(rename(blocked.c_str(), aside.c_str()), 0);
        if (c.directory) {
            // A file cannot be renamed over a directory nor a directory opened for writing. This
            // holds for root as well, for whom permission bits would not block the write.
            ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
        }
        ActionOutcome outcome = c.add ? Add(c.args) : Delete(c.port, c.protocol);
        if (c.directory) {
            // rmdir fails on a directory that is not empty, so this also shows that nothing was
            // left inside. The original must be back before the comparisons, which read it under
            // its usual name.
            ASSERT_EQ(rmdir(blocked.c_str()), 0);
        }
        ASSERT_EQ(rename(aside.c_str(), blocked.c_str()), 0);
        EXPECT_EQ(outcome.result, UPNP_SOAP_E_ACTION_FAILED);
        EXPECT_EQ(outcome.response, "");
        EXPECT_EQ(FixtureRead(Path("portmapping.conf")), records);
        EXPECT_EQ(FixtureRead(Path("var_config")), config);
        ASSERT_EQ(PortMapCount, 3);
        EXPECT_EQ(memcmp(PortMapTable, table, sizeof table), 0);
        EXPECT_EQ(Count(), "3");
        EXPECT_EQ(FirewallLog(), "");
    }
    // With the files back, the same change is carried out.
    AddOk(newOne);
    // The new entry takes the slot after Voice, so the failed attempts left no gap and no doubled
    // entry.
    EXPECT_EQ(Records(), "TCP:880:1:100:80:web\nTCP:21:0:102:21:ftp\nUDP:5000:1:101:5000:voice\n"
                         "UDP:9000:1:9:9000:new\n");
    EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='T880,100,80:U5000,101,5000:U9000,9,9000'");
}

// Hostile client texts reach the record file and, as their host part, the router's
// forwarding rules: only a plain dotted IPv4 address passes.
TEST_F(PortMapActionTest, InternalClientMustBeAPlainDottedAddress)
{
    struct Case {
        const char *client;
        bool accepted;
        const char *stored;  // the client as stored when accepted
    };
    const Case cases[] = {
        {"192.168.1.7", true, "192.168.1.7"},
        {"192.168.1.0", true, "192.168.1.0"},
        {"192.168.1.255", true, "192.168.1.255"},
        {"10.0.0.9", true, "192.168.1.0"},        // off the LAN: disabled, prefix and "0"
        {"255.255.255.255", true, "192.168.1.0"},
        {"0.0.0.0", true, "192.168.1.0"},
        {"192.168.10.5", true, "192.168.1.0"},    // off by text, not by netmask
        {"192.168.1.$(id)", false, nullptr},
        {"192.168.1.`id`", false, nullptr},
        {"192.168.1.7 -j ACCEPT", false, nullptr},
        {"192.168.1.5;reboot", false, nullptr},
        {"192.168.1.5|reboot", false, nullptr},
        {"192.168.1.5&", false, nullptr},
        {"192.168.1.100.5", false, nullptr},
        {"192.168.1.5.", false, nullptr},
        {".192.168.1.5", false, nullptr},
        {"192.168..5", false, nullptr},
        {"192.168.1", false, nullptr},
        {"192.168.1.", false, nullptr},
        {"192.168.1.256", false, nullptr},
        {"192.168.1.1000", false, nullptr},
        {"192.168.1.0005", false, nullptr},
        {"192.168.1.05", false, nullptr},        // leading zero: octal to inet_aton
        {"192.168.1.010", false, nullptr},
        {"192.168.001.5", false, nullptr},
        {"192.168.1.00", false, nullptr},
        {" 192.168.1.5", false, nullptr},
        {"192.168.1.5 ", false, nullptr},
        {"192.168.1.+5", false, nullptr},
        {"192.168.1.-5", false, nullptr},
        {"192.168.1.0x5", false, nullptr},
        {"192.168.1.5/24", false, nullptr},
        {"192.168.1.5:80", false, nullptr},
        {"192.168.1.5,53", false, nullptr},
        {"192.168.1.5'", false, nullptr},
        {"192.168.1.\xd9\xa5", false, nullptr},  // an Arabic-Indic digit
        {"3232235777", false, nullptr},
        {"router.lan", false, nullptr},
        {"::ffff:192.168.1.5", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client);
        // Each case starts from an empty table, so the count shows whether this one client was
        // stored.
        PortMapCount = 0;
        ClearTraces();
        ActionOutcome outcome = Add({"880", "TCP", "80", c.client, "1", "w", "0"});
        // A refused client must leave no trace in the table, the records, the rules or the log;
        // the checks after the block apply to accepted ones.
        if (!c.accepted) {
            EXPECT_EQ(outcome.result, -501);
            EXPECT_EQ(PortMapCount, 0);
            EXPECT_EQ(Records(), "(no file)");
            EXPECT_EQ(ForwardLine(), "FIREWALL_FORWARD='untouched'");
            EXPECT_EQ(FirewallLog(), "");
            continue;
        }
        EXPECT_EQ(outcome.result, 1);
        ASSERT_EQ(PortMapCount, 1);
        EXPECT_STREQ(PortMapTable[0].InternalClient, c.stored);
    }
}

TEST_F(PortMapActionTest, HandlersRefuseOnceTheDaemonIsStopping)
{
    AddOk(Web);
    ClearTraces();
    // Both handlers test this flag and refuse before they change the table or a file.
    DeviceStopping = 1;
    EXPECT_EQ(Add(Voice).result, -501);
    EXPECT_EQ(Delete("880", "TCP").result, -501);
    // The flag is global. It must be cleared for the delete below and for the tests that run later
    // in the same process.
    DeviceStopping = 0;
    EXPECT_EQ(PortMapCount, 1);
    EXPECT_EQ(Records(), "(no file)");
    EXPECT_EQ(Delete("880", "TCP").result, 1);  // the mutex was not left held
}
