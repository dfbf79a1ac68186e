/*
 * Decides whether an update can run now and says, for each problem, how to fix it. runDoctor
 * builds an ordered list of Check records covering the update file and its signature, the udev
 * rule and udev, each matching controller node, the group, the login session, logind inhibitors
 * and another updater's lock. It prints them as text or through jsonReport. blocker keeps the
 * first exit code that stops an update: a refused file, then no controller or no openable node,
 * then a held lock; the other failed checks are advice only. Nodes are opened and closed at once,
 * and update locks are probed, not taken.
 */
#include "Doctor.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/acl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "DeviceAccess.h"
#include "UpdFile.h"
#include "UpdTool.h"
#include "UpdateCommand.h"
#include "UpdateInhibitor.h"
#include "HidLayer.h"
#include "JsonWriter.h"

namespace vrqupdate
{
    namespace
    {
        // ok starts true, so a check that only sets detail passes; fix is printed, or listed in
        // JSON, only when ok is false.
        struct Check
        {
            explicit Check (std::string checkName)
                : name (std::move (checkName)) {}

            std::string name;
            bool ok = true;
            std::string detail;
            std::string fix;
        };

        // Versions are in hundredths: 123 gives "1.23" and 5 gives "0.05".
        std::string versionText (int v)
        {
            char text[32];
            std::snprintf (text, sizeof (text), "%d.%02d", v / 100, v % 100);
            return text;
        }

        // Falls back to the numeric ID when the lookup finds no entry; groupName does the same for
        // groups.
        std::string userName (uid_t uid)
        {
            if (const auto* pw = ::getpwuid (uid))
                return pw->pw_name;

            return std::to_string (uid);
        }

        std::string groupName (gid_t gid)
        {
            if (const auto* gr = ::getgrgid (gid))
                return gr->gr_name;

            return std::to_string (gid);
        }

        /** The node's extended ACL as getfacl would list it (user:me:rw-,...),
            empty when it has none. */
        std::string aclText (const std::string& node)
        {
            // acl_extended_file returns 1 only when the node has entries beyond owner, group and
            // other; 0 or an error gives the empty string, so a plain mode shows no ACL.
            if (::acl_extended_file (node.c_str()) != 1)
                return {};

            const acl_t acl = ::acl_get_file (node.c_str(), ACL_TYPE_ACCESS);

            if (acl == nullptr)
                return {};

            std::string result;

            // The entries are joined with commas; both the text and the ACL object are released
            // with acl_free.
            if (char* text = ::acl_to_any_text (acl, nullptr, ',', 0))
            {
                result = text;
                ::acl_free (text);
            }

            ::acl_free (acl);
            return result;
        }

        /** Opens the node and closes it at once (nothing is sent): 0 when
            this user can, else the errno. */
        int openError (const std::string& node)
        {
            // O_NONBLOCK keeps the open from waiting on the device and O_NOCTTY keeps it from
            // becoming a controlling terminal, so only the permission check is exercised.
            const int fd = ::open (node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

            if (fd < 0)
                return errno;

            ::close (fd);
            return 0;
        }

        struct Membership
        {
            bool groupExists = false;
            bool inSession = false; ///< this process has the group now
            bool listed = false;    ///< the group lists the user (effective after a new login)
        };

        Membership membership (const char* group)
        {
            Membership m;
            const auto* gr = ::getgrnam (group);

            if (gr == nullptr)
                return m;

            m.groupExists = true;
            const gid_t gid = gr->gr_gid;
            // getgroups with a zero size returns the number of supplementary groups; a failure
            // (-1) is clamped to 0, and the second call's count trims the vector if fewer come
            // back.
            std::vector<gid_t> groups ((size_t) std::max (0, ::getgroups (0, nullptr)));

            if (! groups.empty())
                groups.resize ((size_t) std::max (0, ::getgroups ((int) groups.size(), groups.data())));

            // The effective group is checked as well, since the supplementary list need not
            // contain it.
            m.inSession = ::getegid() == gid || std::find (groups.begin(), groups.end(), gid) != groups.end();

            const auto user = userName (::geteuid());

            // A name in the group's member list, or the group as the passwd primary group, takes
            // effect only in processes started after a new login, which is why listed is kept
            // apart from inSession.
            for (auto** member = gr->gr_mem; member != nullptr && *member != nullptr; ++member)
                m.listed = m.listed || user == *member;

            if (const auto* pw = ::getpwuid (::geteuid()))
                m.listed = m.listed || pw->pw_gid == gid;

            return m;
        }

        struct Seat
        {
            bool known = false;  ///< logind answered
            bool active = false; ///< an active session at a seat
            std::string session;
            std::string seat;
            std::string why;
        };

        Seat seatSession()
        {
            Seat s;
            char* session = nullptr;
            // Passing 0 asks about the calling process; sd_booted then tells a systemd system
            // where this process has no session from one without logind.
            const int r = ::sd_pid_get_session (0, &session);

            if (r < 0)
            {
                s.why = ::sd_booted() > 0 ? "this process is in no login session (a service, cron, or SSH without a logind session)"
                                          : "logind is not running here";
                return s;
            }

            s.known = true;
            s.session = session;
            char* seat = nullptr;

            // A remote session has no seat, so seat stays empty and active stays false below.
            if (::sd_session_get_seat (session, &seat) >= 0 && seat != nullptr)
            {
                s.seat = seat;
                std::free (seat);
            }

            // active needs both a seat and logind calling the session active; the session string
            // is freed only after its text was copied into s.
            s.active = ! s.seat.empty() && ::sd_session_is_active (session) > 0;
            std::free (session);
            return s;
        }

        /** The controller's identifiers as a rule names them: "1209:0001". */
        std::string ruleIdentifiers()
        {
            char ids[16];
            // Both IDs are masked to 16 bits and printed as four lowercase hex digits, which the
            // lowercase search in namesController relies on.
            std::snprintf (ids, sizeof (ids), "%04x:%04x", (unsigned) VRQ_USB_VENDOR_ID & 0xFFFF, (unsigned) VRQ_USB_PRODUCT_ID & 0xFFFF);
            return ids;
        }

        std::string lowerCase (std::string s)
        {
            for (auto& c : s)
                c = (char) std::tolower ((unsigned char) c);

            return s;
        }

        /** True when the rule's text names the controller: its HID device
            (KERNELS=="0003:VVVV:PPPP.*") or, as older rules did, its USB
            device's idVendor and idProduct. */
        bool namesController (const std::string& text)
        {
            const auto ids = ruleIdentifiers();
            // Lowercasing makes the match ignore case: with "1209:0001" it looks for
            // "0003:1209:0001." or for both idvendor}=="1209" and idproduct}=="0001".
            const auto lower = lowerCase (text);
            return lower.find ("0003:" + ids + ".") != std::string::npos
                   || (lower.find ("idvendor}==\"" + ids.substr (0, 4) + "\"") != std::string::npos
                       && lower.find ("idproduct}==\"" + ids.substr (5) + "\"") != std::string::npos);
        }

        /** The rule as udev sees it.  Of the files of that name in the rule
            folders, udev reads only the one in the folder that comes first
            (/etc before /run before /usr/lib); a link to /dev/null or an
            empty file there masks the rule. */
        void checkRule (const DoctorSetup& setup, Check& c)
        {
            std::vector<std::string> found;

            // lstat also finds a link whose target is missing, so a dangling link in an earlier
            // folder still counts as the file udev reads.
            for (const auto& dir : setup.ruleDirs)
            {
                const auto path = dir + "/" + deviceaccess::udevRuleName;
                struct stat st = {};

                if (::lstat (path.c_str(), &st) == 0)
                    found.push_back (path);
            }

            const std::string reload = "'sudo udevadm control --reload' and reconnect the controller";

            if (found.empty())
            {
                c.ok = false;
                c.detail = std::string (deviceaccess::udevRuleName) + " is not installed, so only root may open the controller";
                c.fix = "install the vrq-update-program package (for a build from source copy build/packaging/udev/"
                        + std::string (deviceaccess::udevRuleName) + " to /etc/udev/rules.d, run " + reload + ")";
                return;
            }

            // found keeps ruleDirs order, so its front is the file udev uses and found[1], when
            // present, is the first one it hides.
            const auto& used = found.front();
            const auto others = found.size() > 1 ? " instead of " + found[1] : std::string();
            struct stat st = {};
            char target[4096] = {};
            // readlink fails for a file that is not a link, so isLink is false and the mask is
            // described as an empty file.
            const auto linkLength = ::readlink (used.c_str(), target, sizeof (target) - 1);
            const bool isLink = linkLength > 0;

            // stat follows the link, so a dangling link fails here and is reported as unreadable.
            if (::stat (used.c_str(), &st) != 0)
            {
                c.ok = false;
                c.detail = "udev reads " + used + others + ", which cannot be read (" + std::strerror (errno) + "), so no rule gives access to the controller";
                c.fix = "remove it ('sudo rm " + used + "'), then run " + reload;
                return;
            }

            // A link to /dev/null shows as a character device after stat; that or a zero-length
            // regular file masks the rule.
            if (S_ISCHR (st.st_mode) || (S_ISREG (st.st_mode) && st.st_size == 0))
            {
                c.ok = false;
                c.detail = "masked: udev reads " + used + (isLink ? " (a link to " + std::string (target, (size_t) linkLength) + ")" : std::string (" (an empty file)"))
                           + others + ", so no rule gives access to the controller";
                c.fix = "remove the mask ('sudo rm " + used + "'), then run " + reload;
                return;
            }

            // A rule file is small; a large one is read in part (the match
            // is on its first lines).
            std::string text;

            if (S_ISREG (st.st_mode))
            {
                std::ifstream in (used, std::ios::binary);

                // ok stays true: the file sits where udev reads it, and only its content is hidden
                // from this user.
                if (! in.is_open())
                {
                    // udev (root) reads it; this user cannot look inside.
                    c.detail = "installed: " + used + (found.size() > 1 ? " (it overrides " + found[1] + ")" : std::string())
                               + "; this user cannot read it (" + std::strerror (errno) + ") to check that it names the controller";
                    return;
                }

                // At most 64 KiB is read; gcount gives the bytes actually read, and a read error
                // empties text so the file is treated as unreadable below.
                text.resize (64 * 1024);
                in.read (text.data(), (std::streamsize) text.size());
                text.resize (in.bad() ? 0 : (size_t) in.gcount());
            }

            if (! S_ISREG (st.st_mode) || text.empty())
            {
                c.ok = false;
                c.detail = "udev reads " + used + others + ", which is not a readable rule file";
                c.fix = "remove it ('sudo rm " + used + "'), then run " + reload;
                return;
            }

            if (! namesController (text))
            {
                c.ok = false;
                c.detail = "udev reads " + used + others + ", which does not name the controller (" + ruleIdentifiers() + ")";
                // With a second file present the fix is to remove the one that hides it; with
                // none, reinstalling puts the rule back.
                c.fix = found.size() > 1 ? "remove it ('sudo rm " + used + "') so that " + found[1] + " applies, then run " + reload
                                         : "install the vrq-update-program package again, then run " + reload;
                return;
            }

            c.detail = "installed: " + used + (found.size() > 1 ? " (it overrides " + found[1] + ")" : std::string());
        }

        /** A controller's node as --doctor --json lists it. */
        struct NodeReport
        {
            std::string node, location, version, owner, group, mode, acl;
            int error = 0;
        };

        std::string jsonReport (const std::vector<Check>& checks, const std::vector<NodeReport>& nodes, int blocker)
        {
            JsonWriter json;
            // ready is true exactly when blocker is 0, and exitStatus carries the same number
            // runDoctor returns.
            json.beginObject().key ("ready").boolean (blocker == 0).key ("exitStatus").number (blocker).key ("checks").beginArray();

            for (const auto& c : checks)
            {
                json.beginObject().key ("check").string (c.name).key ("ok").boolean (c.ok).key ("detail").string (c.detail);

                if (! c.ok)
                    json.key ("fix").string (c.fix);

                json.endObject();
            }

            json.endArray().key ("controllers").beginArray();

            for (const auto& n : nodes)
            {
                json.beginObject()
                    .key ("node")
                    .string (n.node)
                    .key ("location")
                    .string (n.location)
                    .key ("version")
                    .string (n.version)
                    .key ("owner")
                    .string (n.owner)
                    .key ("group")
                    .string (n.group)
                    .key ("mode")
                    .string (n.mode)
                    .key ("acl")
                    .string (n.acl)
                    .key ("access")
                    .boolean (n.error == 0);

                // access is true when the node could be opened; the error text is added only when
                // it could not.
                if (n.error != 0)
                    json.key ("error").string (std::strerror (n.error));

                json.endObject();
            }

            return json.endArray().endObject().text();
        }
    }

    /** Whether this session can keep the machine from shutting down or
        sleeping during an update: logind is asked, as an update asks, for a
        shutdown and a sleep inhibitor, each let go as soon as it is held.
        Bounded in time (logind's limit for a call) when the bus or logind
        hang.  An update runs without them, so this is advice, not a reason
        that stops an update. */
    static Check inhibitorCheck()
    {
        Check c { "inhibitor" };
        // The probe gives either a bus error, when no system bus was reached, or its kinds, each
        // with whether it was held, whether logind answered and the error.
        const auto probe = UpdateInhibitor::probeShutdownAndSleep();

        if (! probe.busError.empty())
        {
            c.ok = false;
            c.detail = "no system bus (" + probe.busError + "), so nothing holds off a shutdown or a suspend during an update";
            c.fix = "make sure nothing shuts this machine down or suspends it during the update (systemd-logind and D-Bus do not run here)";
            return c;
        }

        std::string refused, kinds;
        bool noAnswer = false, noLogind = false, denied = false;

        for (const auto& kind : probe.kinds)
        {
            if (kind.held)
                continue;

            // Each refused kind adds its name to kinds and its error to refused: kinds A and B
            // give "A and B" and "A: e1; B: e2". A prefix test (rfind at position 0) sorts errors
            // into three causes: a name with no owner means no logind, any other org.freedesktop
            // error that logind answered is a refusal, and everything else counts as no answer.
            kinds += (kinds.empty() ? "" : " and ") + kind.kind;
            refused += (refused.empty() ? "" : "; ") + kind.kind + ": " + kind.error;

            // polkit's refusals are logind's errors; a bus that ended or did
            // not answer is logind's (or the bus's) trouble.
            if (kind.error.rfind ("org.freedesktop.DBus.Error.ServiceUnknown", 0) == 0 || kind.error.rfind ("org.freedesktop.DBus.Error.NameHasNoOwner", 0) == 0)
                noLogind = true;
            else if (kind.answered && kind.error.rfind ("org.freedesktop.", 0) == 0)
                denied = true;
            else
                noAnswer = true;
        }

        if (refused.empty())
        {
            c.detail = "logind lets this session hold off shutdown and sleep during an update";
            return c;
        }

        c.ok = false;
        c.detail = "this session cannot hold off " + kinds + " during an update now (" + refused + ")";

        // The fixes add up: each cause found appends its advice, joined with "; ", so one refusal
        // and one unanswered kind give both hints.
        if (denied)
            c.fix = "run the update from the active session at the seat, or let this user hold them with a polkit rule for "
                    "org.freedesktop.login1.inhibit-block-shutdown and org.freedesktop.login1.inhibit-block-sleep (in /etc/polkit-1/rules.d)";

        if (noAnswer)
            c.fix += (c.fix.empty() ? "" : "; ") + std::string ("check that systemd-logind runs ('systemctl status systemd-logind')");

        if (noLogind)
            c.fix += (c.fix.empty() ? "" : "; ") + std::string ("make sure nothing shuts this machine down or suspends it during the update (systemd-logind does not run here)");

        // A failed inhibitor check stays advice: runDoctor only adds it to the list and never sets
        // blocker from it.
        return c;
    }

    /** True when another updater, of any user or program, holds one of the
        controllers (the one at device, when named); who then describes it. */
    static bool anotherUpdaterHolds (const std::vector<ControllerInfo>& controllers, const std::string& device, std::string& who)
    {
        // Who holds each controller's update lock, looked up without taking
        // it: a Start or another updater is never refused for the doctor.
        for (const auto& ctl : controllers)
        {
            // An empty device means every listed controller is looked at; otherwise only the node
            // named.
            if (! device.empty() && ctl.node != device)
                continue;

            std::string holder;

            // The lock is only probed, so the doctor neither waits for nor disturbs an updater;
            // the first node held by another stops the search.
            if (hidlayer::probeUpdateLock (ctl.node, holder) == hidlayer::NodeLockState::heldByAnother)
            {
                who = "another updater is updating the controller at " + ctl.node + (holder.empty() ? "" : " (" + holder + ")");
                return true;
            }
        }

        return false;
    }

    int runDoctor (const DoctorSetup& setup, std::ostream& out)
    {
        std::vector<Check> checks;
        std::vector<NodeReport> nodes;
        int blocker = 0;
        const char* group = deviceaccess::accessGroup;

        // The update file, in the words of updtool verify, and who signed it.
        {
            std::vector<uint8_t> bytes;
            std::string verdict;
            updsig::Verdict signature;
            Check c { "update file" };
            // With no signature path in the setup, the signature file is the update file's path
            // plus updsig::signatureSuffix.
            const auto signaturePath = setup.signature.empty() ? setup.file + updsig::signatureSuffix : setup.signature;
            // No keys are passed, so the build's trusted keys check the signature; a refused
            // signature makes verifyFile return false, so the file check, not the signature check,
            // sets blocker.
            const bool accepted = updtool::verifyFile (setup.file, updfile::maxFileSize, bytes, verdict, nullptr, nullptr, &signature, signaturePath);

            if (accepted)
            {
                c.detail = setup.file + ": " + verdict;
            }
            else
            {
                c.ok = false;
                c.detail = verdict;
                c.fix = "put a good update file at " + setup.file + " (or name one with --file) and check it with 'updtool verify'";
                blocker = exitFileRefused;
            }

            checks.push_back (c);

            Check s { "update signature" };

            // A build that trusts no key passes this check whatever the signature file holds.
            if (! updsig::trustedKeys().checksSignatures())
            {
                s.detail = "this build checks no signature (it trusts no signing key)";
            }
            else if (signature.ok())
            {
                s.detail = "good, by key ID " + signature.keyId + "; trusted comment: " + signature.trustedComment;
            }
            else
            {
                s.ok = false;
                // An empty reason is taken to mean the update file was never read, so the
                // signature was never reached.
                s.detail = signature.reason.empty() ? "not checked: the update file cannot be read" : signature.reason;
                s.fix = "use the update file together with its signature file " + signaturePath
                        + ", as the maker published them";
            }

            checks.push_back (s);
        }

        // The rule, and udev to apply it.
        {
            Check c { "udev rule" };
            checkRule (setup, c);
            checks.push_back (c);

            Check u { "udev" };
            struct stat st = {};

            // udev counts as running when setup.udevControl exists; nothing is sent to it.
            if (::stat (setup.udevControl.c_str(), &st) == 0)
            {
                u.detail = "running";
            }
            else
            {
                u.ok = false;
                u.detail = "not running (no " + setup.udevControl + "), so no rule gives access to a controller";
                u.fix = "start udev ('sudo systemctl start systemd-udevd'), then reconnect the controller";
            }

            checks.push_back (u);
        }

        // Each matching node.
        const auto controllers = listControllers();
        bool anyController = false, anyOpenable = false;

        for (const auto& ctl : controllers)
        {
            if (! setup.device.empty() && ctl.node != setup.device)
                continue;

            anyController = true;
            Check c { "controller " + ctl.node };
            struct stat st = {};
            std::string owner = "?", ownerGroup = "?", mode = "?";

            // A node that is no file (a simulated bus) is as the layer lists it.
            const bool isFile = ctl.node.rfind ("/", 0) == 0;

            // stat runs only for names starting with "/"; for any other name, or when stat fails,
            // owner, group and mode stay "?".
            if (isFile && ::stat (ctl.node.c_str(), &st) == 0)
            {
                owner = userName (st.st_uid);
                ownerGroup = groupName (st.st_gid);
                char m[8];
                // Only permission and special bits are shown: a node with mode 0660 gives "0660".
                std::snprintf (m, sizeof (m), "%04o", (unsigned) (st.st_mode & 07777));
                mode = m;
            }

            const auto acl = isFile ? aclText (ctl.node) : std::string();
            // A node the listing already found unopenable keeps that errno; an accessible file
            // node is opened once more here, and a simulated node counts as openable.
            const int error = ! ctl.access ? ctl.openError : (isFile ? openError (ctl.node) : 0);
            anyOpenable = anyOpenable || error == 0;

            c.detail = "USB " + (ctl.location.empty() ? std::string ("?") : ctl.location) + ", firmware " + versionText (ctl.version) + "; owner "
                       + owner + ":" + ownerGroup + ", mode " + mode + (acl.empty() ? std::string() : ", ACL " + acl) + "; "
                       + (error == 0 ? "this user can open it" : "this user cannot open it (" + std::string (std::strerror (error)) + ")");

            if (error != 0)
            {
                c.ok = false;
                // Only a permission error gets the access remedy; any other error points at the
                // cable, port or connection.
                c.fix = error == EACCES || error == EPERM ? deviceaccess::remedy() : "disconnect and reconnect the controller; if that does not help, try another USB port or cable";
            }

            checks.push_back (c);

            nodes.push_back ({ ctl.node, ctl.location, versionText (ctl.version), owner, ownerGroup, mode, acl, error });
        }

        // Reported only when no node matched, with its own text for an absent named device.
        if (! anyController)
        {
            Check c { "controller" };
            c.ok = false;
            c.detail = setup.device.empty() ? "no VRQ-4700PZW attached" : "no VRQ-4700PZW at " + setup.device;
            c.fix = "connect the controller with a USB cable (" + setup.programName + " --list shows what is attached)";
            checks.push_back (c);
        }

        // A refused file outranks both; no controller outranks no access, and no access counts
        // only when no matching node could be opened.
        if (blocker == 0 && ! anyController)
            blocker = exitNoController;
        else if (blocker == 0 && ! anyOpenable)
            blocker = exitNoAccess;

        // Who this user is to the rule: the group, and the seat.
        const auto seat = seatSession();
        const auto m = membership (group);
        const bool root = ::geteuid() == 0;
        {
            Check c { "groups" };

            // The branches go from most to least favourable: root needs nothing, a group in effect
            // is enough, membership not yet in effect needs a new login, and an active seat makes
            // the group unnecessary.
            if (root)
            {
                c.detail = "root needs no group";
            }
            else if (! m.groupExists)
            {
                c.ok = false;
                c.detail = std::string ("the group ") + group + " does not exist";
                c.fix = "install the vrq-update-program package again (its installation creates the group)";
            }
            else if (m.inSession)
            {
                c.detail = "this user is in the group " + std::string (group) + ", which may open the controller from any session";
            }
            else if (m.listed)
            {
                c.ok = false;
                c.detail = "this user was added to the group " + std::string (group) + " after this session began";
                c.fix = "log out and in again (or start a new SSH session)";
            }
            else if (seat.active)
            {
                c.detail = "this user is not in the group " + std::string (group) + "; at the seat it is not needed";
            }
            else
            {
                c.ok = false;
                c.detail = "this user is not in the group " + std::string (group) + ", which gives access without a seat (SSH, headless)";
                c.fix = "run 'sudo adduser " + userName (::geteuid()) + " " + group + "' and log in again";
            }

            checks.push_back (c);
        }

        {
            // The session check passes through uaccess at an active seat or through root or the
            // group; it fails only when neither applies.
            Check c { "session" };

            if (seat.active)
                c.detail = "active session " + seat.session + " at " + seat.seat + ": the rule's uaccess gives this user access";
            else if (root || m.inSession)
                c.detail = (seat.known ? "session " + seat.session + " is not active at a seat" : seat.why) + "; the group (or root) gives access instead";
            else
            {
                c.ok = false;
                c.detail = (seat.known ? "session " + seat.session + (seat.seat.empty() ? " has no seat (a remote session)" : " is not the active one at " + seat.seat) : seat.why)
                           + ", so uaccess gives no access";
                c.fix = "switch to this session at the seat, or join the group " + std::string (group) + " ('sudo adduser " + userName (::geteuid()) + " " + group + "', then log in again)";
            }

            checks.push_back (c);
        }

        // Whether shutdown and sleep can be held off during the update.
        checks.push_back (inhibitorCheck());

        // Another updater holding the controller.
        {
            // This is the last check that can set blocker, so exitBusy is returned only when
            // nothing before it stopped the update.
            Check c { "other updater" };
            std::string who;

            if (anotherUpdaterHolds (controllers, setup.device, who))
            {
                c.ok = false;
                c.detail = who;
                c.fix = "let it finish, or close it";

                if (blocker == 0)
                    blocker = exitBusy;
            }
            else
            {
                c.detail = "none running";
            }

            checks.push_back (c);
        }

        const std::string verdict = blocker == 0 ? "an update can run now" : "no update can run now";

        if (setup.json)
        {
            out << jsonReport (checks, nodes, blocker) << "\n";
        }
        else
        {
            for (const auto& c : checks)
            {
                // "ok:      " is padded to the width of "problem: " so details line up, and fix
                // lines are indented to match.
                out << (c.ok ? "ok:      " : "problem: ") << c.name << ": " << c.detail << "\n";

                if (! c.ok)
                    out << "         fix: " << c.fix << "\n";
            }

            out << "verdict: " << verdict << "\n";
        }

        out.flush();
        // The verdict, the JSON ready and exitStatus fields and this return value all come from
        // blocker, so they always agree.
        return blocker;
    }
}
