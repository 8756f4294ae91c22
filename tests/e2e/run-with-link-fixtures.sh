#!/usr/bin/env bash
# Runs a test program ("$@") with Unix symbolic link fixtures in the Wine prefix, which no
# Windows program can create there. Seen from Windows, under C:\vantorel-e2e-links:
#   outside\target-file.txt, outside\target-folder\{keep.txt,sub\deep.txt}, outside\empty-target
#   file-link-install\{client.dat, file-link.txt -> outside\target-file.txt}
#   folder-link-install\{client.dat, data\folder-link -> outside\target-folder}
#   empty-folder-link-install\{client.dat, empty-link -> outside\empty-target}
#   many-files-install\{d0..d3\file000..file099.dat, d2\file-link.txt -> outside\target-file.txt}
#     (enough files that the removal deletes on several threads)
#   deep-link-install\{client.dat, <five 60-letter folders>\file-link.txt -> outside\target-file.txt}
#     (a link whose path is longer than Windows' plain paths)
#   moved-file-link-install\{client.dat, d\...\d (20 folders)\file-link.txt -> outside\target-file.txt}
#   moved-folder-link-install\{client.dat, d\...\d (15 folders)\folder-link -> outside\target-folder}
#     (links as deep as, and below, where the removal moves deep folders up under Wine)
#   dot-link-install\{client.dat, file-link. -> outside\target-file.txt},
#   space-link-install\{client.dat, data\folder-link  -> outside\target-folder}: links whose own
#     names end in a dot or a space, which Wine cuts from the final paths of entries so named
#   vendor-appdata\Tavrene -> vendor-target (an empty folder): an application-data folder whose
#     maker's folder is a link
#   log-folder-link-appdata\Tavrene -> log-target (an empty folder),
#   log-file-link-appdata\Tavrene\CrashLog.txt -> log-target-file.txt,
#   log-hard-link-appdata\Tavrene (for a second name of log-target-file.txt):
#     application-data folders where another account prepared the shared log folder or its file
#   log-temp\tav_cli_uninstall.log -> log-temp-target.txt: a temp folder where another account
#     made the uninstall's outcome log a link to a file of its choice
#   lock-link-appdata\Tavrene VantorelClient uninstall.lock -> lock-target.txt: an
#     application-data folder where the uninstall lock's name is a link to a file elsewhere
#   process-link -> process-target (an empty folder): a folder whose programs run from its target
#   moved-base-appdata\Tavrene\VantorelClient -> moved-disk\base\VantorelClient,
#   moved-v2-appdata\Tavrene\VantorelClient_V2 -> moved-disk\v2\VantorelClient_V2,
#   moved-held-appdata\Tavrene\VantorelClient -> moved-disk\held\VantorelClient,
#   moved-elsewhere-appdata\Tavrene\VantorelClient -> moved-disk\elsewhere (with keep.txt):
#     application-data folders whose install folder was moved elsewhere with a link left in its place
#   world-moved\<n>\user\AppData\Local\Tavrene\VantorelClient -> world-moved\<n>\disk\VantorelClient,
#   world-moved-profile\<n>\ołówek\AppData\Local\Tavrene\VantorelClient
#     -> world-moved-profile\<n>\disk\VantorelClient (n = 1 to 8): for the worlds whose base folder
#     was moved behind a link, in an ASCII profile and in one the ANSI code page cannot name; a
#     whole uninstall removes the link, so each row of such a world takes one
#   V: a second drive letter mapped to /dev/shm/vantorel-volume-<pid> (another file system than
#     the prefix's, where a move from C: fails with error 17), holding an empty Moved folder;
#   world-volume-root\1\user\AppData\Local\Tavrene\VantorelClient -> V:\VantorelClient,
#   world-volume-below\1\user\AppData\Local\Tavrene\VantorelClient -> V:\Moved\VantorelClient:
#     for the worlds whose base folder was moved to another volume, at its root and below it. Once
#     an uninstall has removed the target, Wine sees no link there (nor can it remove it: a link
#     whose target is gone is absent to every Windows call), so each row makes the target again
#     and has the link anew
#   deep-chain\chain\d\...\d: 1,500 folders deep, f.txt at every hundredth level and at the
#     bottom (no link), made here at native speed for the deep-tree test, which moves it
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the scratch Wine prefix}"
root="$WINEPREFIX/drive_c/vantorel-e2e-links"
volume="/dev/shm/vantorel-volume-$$"

remove_fixtures() {
  rm -rf "$root" "$volume"
  rm -f "$WINEPREFIX/dosdevices/v:"
  # A link a failed test left in an install folder; rm removes the link, not its target.
  find "$WINEPREFIX/drive_c/users" -path '*/AppData/Local/Tavrene/*' -type l -exec rm -f {} + \
    2>/dev/null || true
}

remove_fixtures
mkdir -p "$root/outside/target-folder/sub" "$root/outside/empty-target" "$root/vendor-target" \
         "$root/vendor-appdata" "$root/log-target" \
         "$root/log-folder-link-appdata" "$root/log-file-link-appdata/Tavrene" \
         "$root/log-hard-link-appdata/Tavrene" "$root/log-temp" "$root/lock-link-appdata" \
         "$root/process-target" \
         "$root/file-link-install" "$root/folder-link-install/data" "$root/empty-folder-link-install" \
         "$root/dot-link-install" "$root/space-link-install/data"
printf 'target file' >"$root/outside/target-file.txt"
printf 'keep' >"$root/outside/target-folder/keep.txt"
printf 'deep' >"$root/outside/target-folder/sub/deep.txt"
deep="$root/deep-link-install"
for level in 1 2 3 4 5; do deep="$deep/$(printf 'level%055d' "$level")"; done
mkdir -p "$deep"
moved_file="$root/moved-file-link-install$(printf '/d%.0s' $(seq 20))"
moved_folder="$root/moved-folder-link-install$(printf '/d%.0s' $(seq 15))"
mkdir -p "$moved_file" "$moved_folder"
for install in file-link-install folder-link-install empty-folder-link-install deep-link-install \
               moved-file-link-install moved-folder-link-install dot-link-install space-link-install; do
  printf 'client' >"$root/$install/client.dat"
done
for folder in d0 d1 d2 d3; do
  mkdir -p "$root/many-files-install/$folder"
  for i in $(seq -w 0 99); do printf 'client' >"$root/many-files-install/$folder/file$i.dat"; done
done
ln -s "$root/outside/target-file.txt" "$root/file-link-install/file-link.txt"
ln -s "$root/outside/target-file.txt" "$root/many-files-install/d2/file-link.txt"
ln -s "$root/outside/target-file.txt" "$deep/file-link.txt"
ln -s "$root/outside/target-folder" "$root/folder-link-install/data/folder-link"
ln -s "$root/outside/target-file.txt" "$moved_file/file-link.txt"
ln -s "$root/outside/target-folder" "$moved_folder/folder-link"
ln -s "$root/outside/empty-target" "$root/empty-folder-link-install/empty-link"
ln -s "$root/outside/target-file.txt" "$root/dot-link-install/file-link."
ln -s "$root/outside/target-folder" "$root/space-link-install/data/folder-link "
ln -s "$root/vendor-target" "$root/vendor-appdata/Tavrene"
printf 'chosen by another account' >"$root/log-target-file.txt"
ln -s "$root/log-target" "$root/log-folder-link-appdata/Tavrene"
ln -s "$root/log-target-file.txt" "$root/log-file-link-appdata/Tavrene/CrashLog.txt"
printf 'kept' >"$root/log-temp-target.txt"
ln -s "$root/log-temp-target.txt" "$root/log-temp/tav_cli_uninstall.log"
printf 'kept' >"$root/lock-target.txt"
ln -s "$root/lock-target.txt" "$root/lock-link-appdata/Tavrene VantorelClient uninstall.lock"
ln -s "$root/process-target" "$root/process-link"
mkdir -p "$root/moved-base-appdata/Tavrene" "$root/moved-v2-appdata/Tavrene" "$root/moved-elsewhere-appdata/Tavrene" \
         "$root/moved-held-appdata/Tavrene" "$root/moved-disk/base/VantorelClient" "$root/moved-disk/v2/VantorelClient_V2" \
         "$root/moved-disk/elsewhere" "$root/moved-disk/held/VantorelClient"
printf 'not the client' >"$root/moved-disk/elsewhere/keep.txt"
ln -s "$root/moved-disk/base/VantorelClient" "$root/moved-base-appdata/Tavrene/VantorelClient"
ln -s "$root/moved-disk/v2/VantorelClient_V2" "$root/moved-v2-appdata/Tavrene/VantorelClient_V2"
ln -s "$root/moved-disk/elsewhere" "$root/moved-elsewhere-appdata/Tavrene/VantorelClient"
ln -s "$root/moved-disk/held/VantorelClient" "$root/moved-held-appdata/Tavrene/VantorelClient"

nonansi_profile=$(printf 'o\xc5\x82\xc3\xb3wek')  # "ołówek" in UTF-8, as Wine names it
for pool in world-moved:user world-moved-profile:$nonansi_profile; do
  for slot in 1 2 3 4 5 6 7 8; do
    folder="$root/${pool%%:*}/$slot"
    mkdir -p "$folder/${pool#*:}/AppData/Local/Tavrene" "$folder/disk/VantorelClient"
    ln -s "$folder/disk/VantorelClient" "$folder/${pool#*:}/AppData/Local/Tavrene/VantorelClient"
  done
done

mkdir -p "$volume/Moved"
ln -s "$volume" "$WINEPREFIX/dosdevices/v:"
for pool in world-volume-root:VantorelClient world-volume-below:Moved/VantorelClient; do
  folder="$root/${pool%%:*}/1"
  mkdir -p "$folder/user/AppData/Local/Tavrene"
  ln -s "$volume/${pool#*:}" "$folder/user/AppData/Local/Tavrene/VantorelClient"
done

chain="$root/deep-chain/chain"
files=("$chain/f.txt")
for level in $(seq 1 1500); do
  chain="$chain/d"
  if [ $((level % 100)) = 0 ] || [ "$level" = 1500 ]; then files+=("$chain/f.txt"); fi
done
mkdir -p "$chain"
for file in "${files[@]}"; do : >"$file"; done

status=0
"$@" || status=$?
remove_fixtures
exit "$status"
