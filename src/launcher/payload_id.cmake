# Writes the payload's build id: the first 16 hex digits of the archive's SHA-256. It names the
# install root, so every build that changes the application unpacks into a root of its own.
# Usage: cmake -DARCHIVE=<payload.zip> -DOUTPUT=<payload.id> -P payload_id.cmake
file(SHA256 "${ARCHIVE}" _hash)
string(SUBSTRING "${_hash}" 0 16 _id)
file(WRITE "${OUTPUT}" "${_id}")
