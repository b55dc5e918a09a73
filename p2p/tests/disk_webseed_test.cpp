#include "p2p/tests/torrent_fixture.h"
