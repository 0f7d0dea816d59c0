#!/usr/bin/env bash
# Moves the version of the libraries, the tool and the packages to NEW:
#   scripts/bump-version.sh NEW        (x.y.z, above the current version)
# The version is written in one place, project() in CMakeLists.txt; the
# libraries' file names and sonames, the package names, the lintian
# overrides, the Debian changelogs, pkg-config, the CMake package and the
# manual page derive from it when CMake configures. This script moves it,
# and what no build derives: the names README.md, ARCHITECTURE.md and the
# pages of docs/ show, the major.minor the find_package examples ask for, and the newest section
# of CHANGELOG.md (a new "NEW - unreleased" one, or the unreleased one
# renamed). The ABI baselines stay the last release's (abi/RELEASE): only a
# release refreshes them. Run again with the same NEW, it changes nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
new=${1:-}
fail() {
    echo "bump-version: $*" >&2
    exit 2
}
number='(0|[1-9][0-9]*)'
[[ $new =~ ^$number\.$number\.$number$ ]] || fail "'$new' is no version x.y.z (usage: bump-version.sh NEW)"

# The VERSION line inside project(...).
cmakelists="$root/CMakeLists.txt"
current=$(sed -n '/^project(/,/)/s/^ *VERSION \([0-9][0-9.]*\)$/\1/p' "$cmakelists")
[[ $current =~ ^$number\.$number\.$number$ ]] ||
    fail "no single VERSION x.y.z inside project() in $cmakelists (found '$current')"

# 0 when $1 > $2, both x.y.z.
greater() {
    local -a a b
    local i
    IFS=. read -ra a <<<"$1"
    IFS=. read -ra b <<<"$2"
    for i in 0 1 2; do
        ((a[i] > b[i])) && return 0
        ((a[i] < b[i])) && return 1
    done
    return 1
}
if [ "$new" != "$current" ] && ! greater "$new" "$current"; then
    fail "$new is not above the current version $current"
fi

IFS=. read -r major minor patch <<<"$new"
underscored="${major}_${minor}_${patch}"
dashed="${major}-${minor}-${patch}"

sed -i -E "/^project\(/,/\)/s/^( *VERSION )[0-9][0-9.]*$/\1$new/" "$cmakelists"

# The names the documents show: lib<name>_x_y_z.so, the packages
# lib<name>-x-y-z, and find_package(encwire x.y ...).
docs=(README.md ARCHITECTURE.md)
for page in "$root"/docs/*.md; do
    if [ -e "$page" ]; then docs+=("docs/${page##*/}"); fi
done
for doc in "${docs[@]}"; do
    sed -i -E \
        -e "s/_[0-9]+_[0-9]+_[0-9]+\.so/_$underscored.so/g" \
        -e "s/(lib[a-z<>-]*[a-z>])-[0-9]+-[0-9]+-[0-9]+/\1-$dashed/g" \
        "$root/$doc"
done
for file in "${docs[@]}" tests/package/consumer/CMakeLists.txt bench/consumer/CMakeLists.txt; do
    sed -i -E "s/find_package\(encwire [0-9]+\.[0-9]+ /find_package(encwire $major.$minor /" \
        "$root/$file"
done

# CHANGELOG.md: a section for NEW at the top, unless it is there. A newest
# section still unreleased was never released: it becomes NEW's, the old
# version's names in it with it.
changelog="$root/CHANGELOG.md"
if ! grep -q "^## $new - " "$changelog"; then
    newest=$(grep -m1 '^## ' "$changelog" || true)
    if [[ $newest =~ ^##\ ([0-9.]+)\ -\ unreleased$ ]]; then
        old=${BASH_REMATCH[1]}
        IFS=. read -r old_major old_minor old_patch <<<"$old"
        awk -v old="$old" -v new="$new" \
            -v old_u="_${old_major}_${old_minor}_${old_patch}" -v new_u="_$underscored" \
            -v old_d="-${old_major}-${old_minor}-${old_patch}" -v new_d="-$dashed" '
            function swap(line, from, to,   at, out) {
                out = ""
                while ((at = index(line, from)) > 0) {
                    out = out substr(line, 1, at - 1) to
                    line = substr(line, at + length(from))
                }
                return out line
            }
            /^## / { section++ }
            section == 1 {
                $0 = swap(swap(swap($0, old, new), old_u, new_u), old_d, new_d)
            }
            { print }' "$changelog" >"$changelog.new"
    else
        awk -v new="$new" -v underscored="$underscored" -v dashed="$dashed" '
            /^## / && !done {
                print "## " new " - unreleased"
                print ""
                print "### Changed"
                print ""
                print "- The version is " new ", and with it the libraries'"'"' file names"
                print "  (`lib<name>_" underscored ".so`) and their packages (`lib<name>-" dashed "`)."
                print ""
                done = 1
            }
            { print }' "$changelog" >"$changelog.new"
    fi
    mv "$changelog.new" "$changelog"
fi

if [ "$new" = "$current" ]; then
    echo "bump-version: the version is $new"
else
    echo "bump-version: $current -> $new"
fi
echo "  Configure again: the file names and packages follow. Say in CHANGELOG.md what changed."
echo "  The ABI baselines stay those of release $(cat "$root/abi/RELEASE" 2>/dev/null || echo '?')."
