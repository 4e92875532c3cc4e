#pragma once
// The volumes of a simulated host: a fixture's volume table (a file in the
// format of Pal/volumetable/volumetable.h, "volumes.txt" of a fixture folder)
// put into the volume table of a host root, which every process of the root
// reads, with the folders of the volumes' mount paths made under the root;
// and the files on a fixture's drives (its "files" folder) put on the root's.
#include <string>

namespace hostsim::volumes {

// The name of the volume table in a fixture folder.
inline constexpr char kFixtureName[] = "volumes.txt";
// The folder of a fixture folder that holds the files on its drives: its
// "C" folder is drive C's content, and so on.
inline constexpr char kFilesName[] = "files";

// Puts every volume of the fixture file into the root's table (in the
// fixture's order, a volume of the same GUID replaced in its place, the
// table's other volumes kept) and makes the drive folder and mount folder of
// each mount path. Throws std::runtime_error naming the file, and for a line
// that is no volume its number and why, before anything changes.
void InstallFixture(const std::string& fixtureFile, const std::string& root);

// The same for a fixture given as HostSim loads it: a folder's "volumes.txt"
// when it has one, then the files of its "files" folder copied onto the
// root's drives (a file already there is kept); a single file, or a folder
// without either, installs nothing. Throws std::runtime_error naming a folder
// of "files" that is no drive letter's, or a copy that fails.
void InstallFixtureOf(const std::string& fixture, const std::string& root);

}  // namespace hostsim::volumes
