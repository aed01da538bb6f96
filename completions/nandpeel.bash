# bash completion for nandpeel, nandpeel-8k and nandpeel-2k

_nandpeel()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
    -g | --geometry)
        COMPREPLY=($(compgen -W '2k 4k 8k 2048+64 4096+128 4096+224 8192+448 8192+640 2032+16 512+16' -- "$cur"))
        return
        ;;
    --tags)
        COMPREPLY=($(compgen -W '0 2 inband' -- "$cur"))
        return
        ;;
    --tags-ecc)
        COMPREPLY=($(compgen -W 'yes no' -- "$cur"))
        return
        ;;
    --byte-order)
        COMPREPLY=($(compgen -W 'le be' -- "$cur"))
        return
        ;;
    --block-pages)
        COMPREPLY=($(compgen -W '32 64 128 256' -- "$cur"))
        return
        ;;
    --hash)
        COMPREPLY=($(compgen -W 'sha256 md5' -- "$cur"))
        return
        ;;
    -d | --dest | -C | --recover)
        _filedir -d
        return
        ;;
    --tar | --map)
        _filedir
        return
        ;;
    -j | --jobs | --strip-components | --offset | --length | --exclude | --cat | --as-of)
        return
        ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--geometry= --dest= --verbose --quiet --null --jobs= --keep-old-files
            --no-progress --list --cat= --info --tar --tar= --bodyfile --hash= --map --map= --touch --same-owner --no-same-owner --xattrs
            --no-xattrs --exclude= --strip-components= --json --tags= --tags-ecc= --byte-order=
            --block-pages= --offset= --length= --recover= --all-versions --history --as-of= --preserve-permissions --same-permissions
            --no-same-permissions --help --version
            -g -d -C -v -q -0 -j -k -l -m -p -h -V' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _nandpeel nandpeel

# The fixed programs take an image and nothing else.
_nandpeel_fixed()
{
    local cur prev words cword
    _init_completion || return
    _filedir
} &&
    complete -F _nandpeel_fixed nandpeel-8k nandpeel-2k
