// What the command can tell about an image URI before it sends it: the
// refusals that need no knowledge of the device's storage roots, each in
// words that say what to write instead. The agent checks the URI again (and
// what only the device can know: its roots, symbolic links); this only
// saves a round trip and a bare wrongValue. The rules follow the agent's
// (schemes flash:, bootflash:, usb: and file:, case-insensitive; no '.' or
// '..' segment, encoded or not; no encoded '/', '\' or NUL; no control
// character, '\', '?' or '#'; at most 255 octets, the MIB's size of
// vorlanImageCheckImageName). Pure function; called by the command line.
#ifndef TOOLS_IMAGECHECK_IMAGE_URI_H
#define TOOLS_IMAGECHECK_IMAGE_URI_H

#include <string>

namespace imagecheck {

// Empty when the URI may be sent, else why not (one line, printable).
std::string image_uri_refusal(const std::string &uri);

}  // namespace imagecheck

#endif
