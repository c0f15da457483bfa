/*
 * Writes the server's usage, help and version to a stream the caller picks, and flushes each
 * before returning. Help and version are fixed literals that need no memory. The usage line is
 * built at run time as UTF-16 and converted to UTF-8 in a second buffer, so it can fail halfway; a
 * short fixed line then takes its place, and the caller sees no error either way.
 */
#include "console/server_usage.h"

#include "platform/memory.h"
#include "support/utf8_codec.h"
#include "ui/startup_config.h"

namespace brantis {

namespace {

// UTF-16, unlike the other texts here, because newUsageText takes the name in that form.
constexpr const char16_t* ProgramName = u"brantis-server";

// One literal, joined by the compiler from adjacent pieces, so each line needs its own \n. The
// defaults, ranges and exit statuses in it are written out by hand and not taken from the option
// table or the constants: a change to one of those, such as ExitUsageError (64), has to be
// repeated here.
constexpr const char* HelpText =
    "usage: brantis-server [OPTIONS] [FILE [SESSION [PASSWORD [AUTOSTART [PACKETSIZE [TCPPORT\n"
    "                      [MCADDR [MCPORT [DELAY [RESOLVERPORT]]]]]]]]]]\n"
    "\n"
    "Serves the disk image FILE to the clients of the session SESSION and multicasts it to them.\n"
    "Log lines go to standard output; operator commands come from standard input (and from the\n"
    "control socket, see brantisctl(1)): start, stop, multicast, stop-multicast, pause, resume,\n"
    "clients, clients --json, status (a JSON snapshot), quit.\n"
    "\n"
    "A setting is given by its position or by its option, not both; an empty argument keeps\n"
    "the default (in parentheses). Options also take the form --name=value.\n"
    "   1  --image FILE              the image; .zev is added to a name without an extension\n"
    "   2  --session-name NAME       the name the clients look the session up by (empty)\n"
    "   3  --password-file FILE      the password is the file's first line (none); argument 3\n"
    "                                is the password itself, which process listings may show\n"
    "   4  --auto-start N            start the multicast once N clients are ready; N < 0: also\n"
    "                                exit when it ends (0: off)\n"
    "   5  --packet-size BYTES       datagram size, 9 to 65507 (1472)\n"
    "   6  --tcp-port PORT           port of the control connections (0: chosen by the system)\n"
    "   7  --multicast-address ADDR  multicast group (239.198.10.10)\n"
    "   8  --multicast-port PORT     UDP port of the group (0: the TCP port)\n"
    "   9  --packet-delay SECONDS    pause between datagrams, at most 0.1 (0)\n"
    "  10  --resolver-port PORT      UDP port of the session-name resolver (31527)\n"
    "      --adaptive-pacing         find the rate the network carries from the clients' losses;\n"
    "                                the packet delay stays the floor\n"
    "      --config FILE             settings from FILE, one `key = value` a line, the keys the\n"
    "                                option names (adaptive-pacing = yes|no); # starts a comment;\n"
    "                                the command line overrides the file\n"
    "      --check                   run the start checks, print each finding and the image\n"
    "                                digest, serve nothing; exit 65 when one of them blocks a\n"
    "                                session\n"
    "      --events FILE             JSON events, one object a line, to FILE (-: standard output,\n"
    "                                and the log lines go to standard error)\n"
    "      --state-dir DIR           the server's state (the image manifests' cache) in DIR\n"
    "                                ($STATE_DIRECTORY, else $XDG_STATE_HOME/brantis or\n"
    "                                ~/.local/state/brantis)\n"
    "      --expect-digest HEX       serve only an image whose image digest is HEX (64 hex\n"
    "                                digits); any other refuses the start (exit 65)\n"
    "      --no-manifest             compute no image manifest: the clients restore every byte,\n"
    "                                unverified (settings file: manifest = no)\n"
    "      --control-socket PATH     take the operator's commands also on a Unix socket at PATH\n"
    "                                (mode 0660; brantisctl PATH COMMAND gives them)\n"
    "      --control-group GROUP     the group whose members may use the control socket (the\n"
    "                                socket file's group)\n"
    "      --version                 print the version\n"
    "  -h, --help                    print this help\n"
    "      --                        the words after it are arguments, also those beginning with -\n"
    "\n"
    "Environment: BRANTIS_PASSWORD is the password (instead of argument 3 or --password-file).\n"
    "\n"
    "Exit status: 0 normal end; 1 a multicast under a negative auto start failed; 2 out of memory;\n"
    "64 usage error; 65 the start checks or --expect-digest refused the start; 66 a named file\n"
    "cannot be read; 71 the program's own threads or descriptors could not be created.\n";

}  // namespace

// Measures first, then allocates exactly that much and encodes into it. Both buffers belong to
// this function until the releases at its end, which every path reaches.
void printUsage(FILE* stream) {
  char16_t* usage = newUsageText(ProgramName);
  // The -1 gives no explicit length and leaves the end to the terminator. The count has to include
  // the terminating zero, since the result is printed with %s and nothing below adds one.
  const int32_t needed = utf8LengthOfUtf16(usage, -1);
  // A null text stands for every failure up to here: no usage text, nothing to encode or no memory
  // for the buffer. One test below then covers them all.
  char* text =
      usage == nullptr || needed <= 0 ? nullptr : static_cast<char*>(allocate(static_cast<size_t>(needed)));
  // The order matters: with a null text the encoder isn't called at all. The usage goes through %s
  // and not as the format itself, so a percent sign in it would print as it is.
  if (text != nullptr && encodeUtf8(text, needed, usage, -1) > 0) {
    fprintf(stream, "%s\n", text);
  } else {
    // Being a literal, this line can still be printed when memory has run out.
    fputs("usage: brantis-server <filename> ...\n", stream);
  }
  // Pushes the text out of the stream's buffer now, so it doesn't depend on how the process ends
  // later and keeps its place before output written afterwards by another route.
  fflush(stream);
  release(text);
  release(usage);
}

// fputs adds no line break; the literal's last line brings its own.
void printHelp(FILE* stream) {
  fputs(HelpText, stream);
  fflush(stream);
}

void printVersion(FILE* stream) {
  // BRANTIS_VERSION has to be a macro that expands to a string literal, because it is joined with
  // its neighbours at compile time; a variable or a bare number would not compile here.
  fputs("brantis-server " BRANTIS_VERSION "\n", stream);
  fflush(stream);
}

}  // namespace brantis
