#!/usr/bin/env bash
# Writes a file that looks like a library to the package checks: the header
# of an ELF or PE file and, when given, the line our build puts inside.
#
#   fake_library.sh <file> <elf|elf32|elf-exec|pe|pe-exe> <machine> [<marker line>]
#
# <machine>: x86_64, x86 or arm64.
set -euo pipefail
file=$1 kind=$2 machine=$3 marker=${4:-}
two() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
zeros() { head -c "$1" /dev/zero; }
{
    case "$kind" in
        elf | elf32 | elf-exec)
            class='\x02'; [ "$kind" = elf32 ] && class='\x01'
            type=3; [ "$kind" = elf-exec ] && type=2
            case "$machine" in x86_64) number=62 ;; x86) number=3 ;; arm64) number=183 ;; esac
            printf "\\x7fELF$class\\x01\\x01"
            zeros 9
            two $type
            two $number
            zeros 44
            ;;
        pe | pe-exe)
            characteristics=0x2022; [ "$kind" = pe-exe ] && characteristics=0x0022
            case "$machine" in x86_64) number=0x8664 ;; x86) number=0x14c ;; arm64) number=0xaa64 ;; esac
            printf 'MZ'
            zeros 58
            printf '\x40\x00\x00\x00'
            printf 'PE\x00\x00'
            two $number
            zeros 16
            two $characteristics
            zeros 64
            ;;
    esac
    printf 'padding\0%s\0more\0' "$marker"
} > "$file"
