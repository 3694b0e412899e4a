// The page's images: made from RGBA bytes or decoded from a file's bytes, held as resources.

#include "window_shell/image_group.h"

#include "platform/durable_file.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"

#include <optional>
#include <string>

namespace kivo::window_shell {

namespace {

using Answer = Result<nlohmann::ordered_json>;

// Builds a fresh binder over the command name and body, used for scalar arguments.
ArgumentBinder arguments(const GroupCall& call)
{
    return ArgumentBinder(call.command, call.invoke.body);
}

// Words a failure in the binder's own form, so byte-array errors read like those of every other
// argument.
std::string binding_failure(const GroupCall& call, std::string_view key, const std::string& cause)
{
    return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + cause;
}

// Accepts integers 0 to 255 whether JSON stores them as unsigned or signed. Floats, negatives, 256
// and non-numbers give nullopt.
std::optional<std::uint8_t> byte_value(const nlohmann::json& element)
{
    if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255)
        return static_cast<std::uint8_t>(element.get<std::uint64_t>());
    if (element.is_number_integer() && element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 255)
        return static_cast<std::uint8_t>(element.get<std::int64_t>());
    return std::nullopt;
}

// A JSON array of numbers 0-255, read in place: the array may hold millions of elements.
Result<std::vector<std::uint8_t>> byte_array(const GroupCall& call, std::string_view key, std::size_t max_bytes)
{
    // Looks the key up directly in the JSON body, so a large array is never copied. A byte-vector
    // body gives a null pointer here.
    const auto* body = std::get_if<nlohmann::json>(&call.invoke.body);
    const nlohmann::json* found = nullptr;
    if (body && body->is_object())
        if (auto it = body->find(key); it != body->end())
            found = &*it;
    // For a missing key or a body that is not an object, value() produces the binder's usual
    // error. If value() finds the key anyway, the call still fails as not a sequence.
    if (!found) {
        // The binder words the missing key and the bytes body as every other command does.
        KIVO_TRY(arguments(call).value(key));
        return fail(binding_failure(call, key, "expected a sequence"));
    }
    if (!found->is_array())
        return fail(
            binding_failure(call, key, "invalid type: " + describe_json_value(*found) + ", expected a sequence"));
    // The length is checked before any conversion, so an oversized array fails without allocating.
    // For "new" the default cap is 8 Mi pixels * 4, or 33554432 elements.
    if (found->size() > max_bytes)
        return fail("image data of " + std::to_string(found->size()) + " bytes exceeds the limit of "
            + std::to_string(max_bytes) + " bytes");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(found->size());
    for (const auto& element : *found) {
        const auto byte = byte_value(element);
        // An integer out of range is reported as "invalid value"; any other element is reported as
        // "invalid type".
        if (!byte)
            return fail(binding_failure(call, key,
                std::string(element.is_number_integer() ? "invalid value: " : "invalid type: ")
                    + describe_json_value(element) + ", expected u8"));
        bytes.push_back(*byte);
    }
    return bytes;
}

// Maps a read fault to a message. OpenedNotBounded and ChangedWhileReading are both reported as
// the file changing during the read.
std::string read_failure(const std::string& path, const platform::ReadError& error, const ImageLimits& limits)
{
    using platform::ReadFault;
    switch (error.fault) {
    case ReadFault::NotRegular:
        return "image file must be a regular file, not a link: " + path;
    case ReadFault::TooLarge:
        return "image file exceeds the limit of " + std::to_string(limits.max_bytes) + " bytes: " + path;
    case ReadFault::OpenedNotBounded:
    case ReadFault::ChangedWhileReading:
        return "image file changed while it was being read: " + path;
    default:
        return "image file cannot be read: " + path + (error.error ? ": " + error.error->text() : "");
    }
}

Result<Image> read_image_file(const std::string& path, const ImageLimits& limits)
{
    // A NUL would cut the path short at the system call, and a relative path would depend on the
    // program's working folder: neither names the file the page meant.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos)
        return fail("image path must be absolute: " + path);
    // Reads at most max_bytes, then decodes with the same limits that from_bytes uses.
    auto bytes = platform::read_bounded_regular_file(path, { .limit = limits.max_bytes });
    if (!bytes)
        return fail(read_failure(path, bytes.error(), limits));
    return decode_image(*bytes, limits);
}

// Binds "rid" and looks it up as an Image among the calling window's resources; a failure in
// either step is passed on.
Result<std::shared_ptr<Image>> image_of(GroupCall& call)
{
    KIVO_ASSIGN_OR_RETURN(auto rid, arguments(call).unsigned32("rid"));
    return call.resources.get_as<Image>(*call.invoke.window, rid);
}

// Passes a decode failure through unchanged. On success, the image is stored as a resource of the
// calling window, and whatever add returns becomes the answer.
Answer keep(GroupCall& call, Result<Image> image)
{
    KIVO_TRY(image);
    return call.resources.add(call.invoke.window, std::make_shared<Image>(std::move(*image)));
}

} // namespace

void add_image_group(GroupCommands& groups, ImageLimits limits)
{
    // Reads width and height first. The array is capped at the pixel limit times four, and
    // image_from_rgba then demands the exact length.
    groups.add_sync("image", "new", [limits](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto width, arguments(call).unsigned32("width"));
        KIVO_ASSIGN_OR_RETURN(auto height, arguments(call).unsigned32("height"));
        KIVO_ASSIGN_OR_RETURN(auto rgba, byte_array(call, "rgba", limits.max_pixels * 4));
        return keep(call, image_from_rgba(std::move(rgba), width, height, limits));
    });
    groups.add_sync("image", "from_bytes", [limits](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto bytes, byte_array(call, "bytes", limits.max_bytes));
        // The vector's bytes are viewed as chars without copying; the view lasts only through the
        // decode.
        return keep(
            call, decode_image(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits));
    });
    groups.add_sync("image", "from_path", [limits](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto path, arguments(call).text("path"));
        return keep(call, read_image_file(path, limits));
    });
    // Answers each byte as a JSON number, so a 2 x 1 image gives an 8-element array.
    groups.add_sync("image", "rgba", [](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto image, image_of(call));
        nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
        bytes.get_ref<nlohmann::ordered_json::array_t&>().reserve(image->rgba.size());
        for (const auto byte : image->rgba)
            bytes.push_back(byte);
        return bytes;
    });
    groups.add_sync("image", "size", [](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto image, image_of(call));
        // Answers an object whose members are width and then height, in insertion order.
        return nlohmann::ordered_json { { "width", image->width }, { "height", image->height } };
    });
}

} // namespace kivo::window_shell
