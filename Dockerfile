# The trelvix image for builders with a container engine and network:
#   docker build -t trelvix:latest --build-arg REVISION="$(git rev-parse HEAD)" \
#     --build-arg SOURCE=https://host/org/repo .          (or: podman build, buildah bud)
# The build stage compiles the binary and runs scripts/build-image.sh on it, and the image is
# that script's root file system on scratch, with its user, entry point and settings; only
# the labels come from the build arguments below. Without network, scripts/build-image.sh
# alone makes the image.

FROM debian:12 AS build
# Every program build-image.sh and what it sources run that debian:12 lacks, as
# test/image/stage_programs.py checks: umoci and skopeo because it packs its own image too (only
# its root is kept), python3, git (which finds no commit here: REVISION gives the label), and
# binutils for readelf and objcopy.
RUN apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      cmake g++ ninja-build make pkg-config ca-certificates umoci skopeo \
      python3 git binutils \
      libgtest-dev libgmock-dev librapidcheck-dev \
      libprotobuf-dev libprotoc-dev protobuf-compiler \
      libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev \
      nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev \
      libgoogle-perftools-dev prometheus-cpp-dev \
    && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# The label org.opencontainers.image.version, and the version the binary reports.
ARG VERSION=0.1.1
# The labels .revision (the git commit; .git is not sent to the build) and .source (the
# public address of the repository: a value with a user name, password, query or fragment,
# or one that is no address, fails the build, as the label would not be what was given).
ARG REVISION=
ARG SOURCE=
# The time of the image's files; empty: the time of the build.
ARG SOURCE_DATE_EPOCH=
RUN bash -c '. scripts/image-source.sh &&\
      if [ -n "$SOURCE" ] && [ "$(public_source_url "$SOURCE" SOURCE)" != "$SOURCE" ]; then\
        echo "SOURCE: give the public address of the repository, as https://host/org/repo" >&2; exit 1;\
      fi' \
    && cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_BENCH=OFF \
         -DTRELVIX_BUILD_VERSION="$VERSION" \
    && cmake --build /build --target trelvix \
    && TRELVIX_BINARY=/build/cmd/trelvix/trelvix IMAGE_DIR=/image \
         IMAGE_REVISION="$REVISION" IMAGE_SOURCE="$SOURCE" scripts/build-image.sh

FROM scratch
ARG VERSION=0.1.1
ARG REVISION=
ARG SOURCE=
COPY --from=build /image/rootfs/ /
LABEL org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.revision="$REVISION" \
      org.opencontainers.image.source="$SOURCE"
ENV PATH=/usr/local/bin:/usr/bin
WORKDIR /
USER 65532:65532
EXPOSE 8080/tcp 8081/tcp
VOLUME ["/tmp", "/var/lib/trelvix/data"]
ENTRYPOINT ["/usr/local/bin/trelvix"]
