// Behaviour that some SSH servers need of the client, chosen by the software version in the
// server's identification line, as OpenSSH's client chooses its compatibility rules.
#pragma once

#include <string_view>

namespace kv {

// True when the server must see a channel's close settled before another channel opens on the
// connection. Dropbear may close a channel it is asked to open while the end of the one before is
// still on its way (and can lose its process for the connection), so on dropbear a new channel
// waits until no channel of the connection lingers; other servers are spared that round trip.
bool opensWaitForLingeringCloses(std::string_view serverIdentification);

}  // namespace kv
