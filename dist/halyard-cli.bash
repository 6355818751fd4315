# bash completion for halyard-cli
# Completes the commands, each command's options, the values of --mode and --state, the file
# types of --type/--types (from 'halyard-cli types'), and files and block devices elsewhere.

_halyard_cli_types() {
    # The extensions of the types found by content, from 'halyard-cli types'.
    "${COMP_WORDS[0]}" types 2>/dev/null |
        awk '/^Types found by content/ { found = 1; next } found && $1 ~ /^[0-9]+$/ { print tolower($2) }'
}

_halyard_cli() {
    local cur prev words cword
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_CWORD:+${COMP_WORDS[COMP_CWORD-1]}}"
    COMPREPLY=()

    local commands="info partitions disks drives scan recover image types"
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            --log) ((i++)) ;;
            -*) ;;
            *) command="${COMP_WORDS[i]}"; break ;;
        esac
    done

    case "$prev" in
        --mode)
            mapfile -t COMPREPLY < <(compgen -W "deleted media full partition" -- "$cur"); return ;;
        --state)
            mapfile -t COMPREPLY < <(compgen -W "deleted lost carved live" -- "$cur"); return ;;
        --fat-copy)
            mapfile -t COMPREPLY < <(compgen -W "1 2" -- "$cur"); return ;;
        --type|--types)
            mapfile -t COMPREPLY < <(compgen -W "$(_halyard_cli_types)" -- "$cur"); return ;;
        --out)
            if [ "$command" = "recover" ]; then
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            return ;;
        --log|--json|--map|--disk|--save-session|--open-session)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        --pick|--offset|--partition|--name|--min-size|--max-size|--modified|--created|--accessed)
            return ;;
    esac

    if [ -z "$command" ]; then
        if [[ "$cur" == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version --log" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return
    fi

    local common="--help --disk --images-only"
    local filters="--include-live --name --type --min-size --max-size --modified --created --accessed
                   --state --match-case --no-encrypted"
    local whole="--mode --raw-only --pick --fat-copy --mft-only --deep --types --offset --partition --force
                 --save-session --open-session"
    local options=""
    case "$command" in
        info) options="$common" ;;
        partitions|disks|drives) options="$common --json" ;;
        scan) options="$common $whole $filters --json" ;;
        recover) options="$common $whole $filters --out" ;;
        image) options="$common --out --map --force" ;;
        types) options="--help" ;;
    esac
    if [[ "$cur" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    case "$command" in
        disks|drives|types) return ;;
    esac
    # A source: an image file or a block device, or disk:N / drive:N.
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
}

complete -F _halyard_cli halyard-cli
