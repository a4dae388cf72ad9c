#!/usr/bin/env bash
# Writes the release directory of a test package for the emulated board and
# its description, DIR/KIND.xml:
#   make-release.sh DIR KIND VERSION
# KIND: maintenance (every kind of entry), service, user, or full (a user
# package with one file bigger than the root file system). VERSION changes
# every system file and content file, so that one release installs over
# another. Contents are deterministic.
set -euo pipefail
dir=$1 kind=$2 version=$3
mkdir -p "$dir"
cd "$dir"

# BYTES of deterministic data for NAME.
data() { { openssl enc -aes-128-ctr -nosalt -pass "pass:$1-$version" -pbkdf2 -iter 1 -in /dev/zero 2>/dev/null || true; } | head -c "$2"; }

mkdir -p sys scripts files app/bin app/etc app/data
data uImage-service $((1024 * 1024)) >sys/service-uImage
data ramdisk 300000 >sys/ramdisk.gz
data service-app 200000 >sys/ozm-service
echo "<service version=\"$version\"/>" >sys/ozm-service.xml
data launcher 100000 >sys/ozm-pkg-launcher
echo "<launcher version=\"$version\"/>" >sys/ozm-pkg-launcher.xml
data mlo 60000 >sys/MLO
data uboot 250000 >sys/u-boot.bin
data uImage-user $((1024 * 1024)) >sys/user-uImage

cat >scripts/pre.sh <<'EOF'
#!/bin/sh
echo "pre.sh ran"
exit 0
EOF
cat >scripts/clean.sh <<'EOF'
#!/bin/sh
exit 0
EOF
cat >scripts/format.sh <<'EOF'
#!/bin/sh
echo "format.sh $*"
exit 0
EOF
cat >scripts/post.sh <<'EOF'
#!/bin/sh
echo "post.sh ran"
exit 0
EOF
printf '#!/bin/sh\nexit 0\n' >scripts/yes.sh
printf '#!/bin/sh\nexit 1\n' >scripts/no.sh

printf 'release %s\n' "$version" >files/readme.txt
for i in $(seq 1 200); do printf 'line %d of release %s\n' "$i" "$version"; done >files/notes.txt
data tool 40000 >files/tool
data secret 30000 >files/secret.bin
data des 20000 >files/des.bin
data big $((4 * 1024 * 1024)) >files/big.bin
# A ramp of 16-bit samples, one channel.
python3 -c "import sys,struct; sys.stdout.buffer.write(b''.join(struct.pack('<h', (i * 37 + $version) % 30000 - 15000) for i in range(60000)))" >files/ramp.raw
for f in flags-a flags-r flags-s flags-h flags-arsh; do echo "$f $version" >"files/$f"; done

printf '#!/bin/sh\necho tool %s\n' "$version" >app/bin/tool
chmod 755 app/bin/tool
echo "setting=$version" >app/etc/app.conf
for i in $(seq 1 150); do echo "sample $i $version" >"app/data/s$i.txt"; done
data payload 1000000 >app/data/payload.bin
ln -sfn ../etc/app.conf app/bin/conf

header() {
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<OZM_PKG>
  <HEADER TYPE="$1" DESC="board test $kind $version">
    <MACH_ID ID="0x00000007"/>
  </HEADER>
EOF
}

service_entries() {
  cat <<'EOF'
  <SYSFILE KIND="BOOT_MLO" SOURCE="sys/MLO"/>
  <SYSFILE KIND="BOOT_UBOOT" SOURCE="sys/u-boot.bin"/>
  <SYSFILE KIND="SERVICE_KERNEL" SOURCE="sys/service-uImage"/>
  <SYSFILE KIND="SERVICE_ROOTFS" SOURCE="sys/ramdisk.gz"/>
  <SYSFILE KIND="SERVICE_APP" SOURCE="sys/ozm-service"/>
  <SYSFILE KIND="SERVICE_CONFIG" SOURCE="sys/ozm-service.xml"/>
  <SYSFILE KIND="LAUNCHER_APP" SOURCE="sys/ozm-pkg-launcher"/>
  <SYSFILE KIND="LAUNCHER_CONFIG" SOURCE="sys/ozm-pkg-launcher.xml"/>
EOF
}

user_entries() {
  cat <<'EOF'
  <SYSFILE KIND="USER_KERNEL" SOURCE="sys/user-uImage"/>
  <SCRIPT SOURCE="scripts/pre.sh"/>
  <SCRIPT SOURCE="scripts/clean.sh"/>
  <SCRIPT SOURCE="scripts/format.sh"/>
  <SCRIPT SOURCE="scripts/post.sh"/>
  <SCRIPT SOURCE="scripts/yes.sh" DECIDES="1"/>
  <SCRIPT SOURCE="scripts/no.sh" DECIDES="2"/>

  <DIR PATH="/rootfs/opt/app" MODE="0750" UID="1000" GID="1001"/>
  <DIR PATH="/rootfs/opt/app/var" MODE="1777"/>
  <DIR PATH="/rootfs/opt/skipped" CONDITION="2"/>
  <DIR PATH="/vorna_usr/data" FAT="H"/>
  <DIR PATH="/vorna_sys/conf" FAT="S"/>
  <DIR PATH="/zel_pcm/sounds"/>
  <DIR PATH="/rootfs/usr/bin"/>

  <FILE SOURCE="files/tool" DEST="/rootfs/opt/app/tool" MODE="4755" UID="0" GID="50"/>
  <FILE SOURCE="files/readme.txt" DEST="/rootfs/opt/app/readme.txt" MODE="0640" UID="1000" GID="1001" CONDITION="1"/>
  <FILE SOURCE="files/notes.txt" DEST="/rootfs/opt/app/notes.txt" MODE="0644" COMPR="qt"/>
  <FILE SOURCE="files/secret.bin" DEST="/rootfs/opt/app/secret.bin" MODE="0600" ENCR="blowfish"/>
  <FILE SOURCE="files/des.bin" DEST="/vorna_usr/data/des.bin" ENCR="des" FAT="A"/>
  <FILE SOURCE="files/readme.txt" DEST="/rootfs/opt/skipped.txt" CONDITION="2"/>
  <FILE SOURCE="files/ramp.raw" DEST="/zel_pcm/sounds/ramp.raw" COMPR="flac" FAT="A"/>
  <FILE SOURCE="files/big.bin" DEST="/vorna_usr/data/big.bin" FAT="A"/>
  <FILE SOURCE="files/flags-a" DEST="/vorna_sys/conf/flags-a" FAT="A"/>
  <FILE SOURCE="files/flags-r" DEST="/vorna_sys/conf/flags-r" FAT="R"/>
  <FILE SOURCE="files/flags-s" DEST="/vorna_sys/conf/flags-s" FAT="S"/>
  <FILE SOURCE="files/flags-h" DEST="/vorna_sys/conf/flags-h" FAT="H"/>
  <FILE SOURCE="files/flags-arsh" DEST="/vorna_sys/conf/flags-arsh" FAT="ARSH"/>

  <TAR SOURCE="app" DEST="/rootfs/opt/app/app.tar.gz" UID="5" GID="6"/>

  <LINK PATH="/rootfs/opt/app/run" TARGET="bin/tool" CHECK="connectivity" UID="12" GID="34"/>
  <LINK PATH="/rootfs/usr/bin/app-tool" TARGET="/rootfs/opt/app/tool"/>
EOF
}

case "$kind" in
  maintenance) { header maintenance; service_entries; user_entries; echo "</OZM_PKG>"; } >"$kind.xml" ;;
  service) { header service; service_entries; echo "</OZM_PKG>"; } >"$kind.xml" ;;
  user) { header user; user_entries; echo "</OZM_PKG>"; } >"$kind.xml" ;;
  full)
    # One file bigger than the root file system.
    truncate -s 120M files/huge.bin
    {
      header user
      cat <<'EOF'
  <SYSFILE KIND="USER_KERNEL" SOURCE="sys/user-uImage"/>
  <SCRIPT SOURCE="scripts/pre.sh"/>
  <SCRIPT SOURCE="scripts/clean.sh"/>
  <SCRIPT SOURCE="scripts/post.sh"/>
  <FILE SOURCE="files/huge.bin" DEST="/rootfs/huge.bin" COMPR="qt"/>
</OZM_PKG>
EOF
    } >"$kind.xml"
    ;;
  *) echo "make-release: unknown kind $kind" >&2; exit 2 ;;
esac
