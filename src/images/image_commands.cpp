/*
 * Binds three image operations to command names, each run on the main thread. Each handler reads
 * its named argument (text or a text array) from the call, passes it to the images function of the
 * same name, and returns what that function gives. Each step goes through KIVO_ASSIGN_OR_RETURN.
 * image_commands exposes the fixed table.
 */
#include "images/image_commands.h"

#include "images/dropped_items.h"
#include "images/pasted_image.h"
#include "images/presentation_image.h"
#include "platform/process.h"

namespace kivo::images {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

Answer write_temp_image(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const std::string data, call.arguments().text("dataBase64"));
    // The current process id and the call's clock together make the stamp that names the pasted
    // file.
    const PasteStamp stamp { .process_id = platform::current_process_id(), .now = call.services.now };
    KIVO_ASSIGN_OR_RETURN(std::string path, images::write_temp_image(data, call.app.environment(), stamp));
    return path;
}

Answer read_presentation_image(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const std::string path, call.arguments().text("path"));
    KIVO_ASSIGN_OR_RETURN(std::string url, images::read_presentation_image(path));
    return url;
}

Answer classify_attachment_paths(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(const auto paths, call.arguments().text_array("paths"));
    return images::classify_attachment_paths(paths);
}

constexpr commands::Command kCommands[] = {
    { "write_temp_image", Shape::MainThread, write_temp_image },
    { "read_presentation_image", Shape::MainThread, read_presentation_image },
    { "classify_attachment_paths", Shape::MainThread, classify_attachment_paths },
};

} // namespace

std::span<const commands::Command> image_commands()
{
    // The table has static storage, so the returned span stays valid for the life of the program.
    return kCommands;
}

} // namespace kivo::images
