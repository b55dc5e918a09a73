// The launcher's message table (Message.xml of the message pack, which arrives by
// self-update): the text loaded as start-up loads it, then texts looked up and used as
// formats for a number, as the dialogs use them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/message_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::MessageTable table;
    int id = 0, row = 0, column = 0;
    if (!table.Load(std::string_view(reinterpret_cast<const char*>(data), size), &id, &row, &column)) return 0;
    for (const char* key : {"IDS_TITLE_NAME", "IDS_ABOUT", "IDS_PROGRESS_FILE_COUNT"}) {
        const std::string text = table.Lookup(key);
        qv::FormatOneNumber(text, 42);
        qv::FormatNumbers(text, {1, 2});
    }
    return 0;
}
